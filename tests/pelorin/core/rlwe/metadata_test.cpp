/*
 * Tests the fixed-width text form of MetaData and of its two parts, PlaintextMetaData and
 * CiphertextMetaData. Every field is written as a quoted hexadecimal or scientific-notation
 * string, so the whole text has the constant length kBinarySize. The tests compare MarshalJSON
 * against texts assembled by ExpectedText. They then check that UnmarshalJSON, UnmarshalBinary and
 * ReadFrom accept the same bytes and report the same errors, that any failed read leaves the
 * receiver unchanged, and that every truncated input ends in EOF. HexConv, the integer parser
 * behind the flag and dimension fields, is tested on its own.
 */
#include "pelorin/core/rlwe/metadata.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "pelorin/utils/buffer/buffer.hpp"

namespace pelorin::core::rlwe {
namespace {

// The expected text is laid out by hand from the field table.
std::string ExpectedText(const std::string& scale_text, const char* batched, const char* rows, const char* cols,
                         const char* ntt) {
  // The zero modulus keeps 39 fractional digits either way: C99 hexadecimal float notation (p
  // exponent) when kLinux386, decimal e notation otherwise.
  const std::string zero = kLinux386 ? "0x0." + std::string(39, '0') + "p+00" : "0." + std::string(39, '0') + "e+00";
  std::string s = R"({"PlaintextMetaData":{"Scale":{"Value":")" + scale_text + R"(","Mod":")" + zero +
                  R"("},"IsBatched":")" + batched;
  // Only the non-kLinux386 text carries IsBitReversed, so the member exists in one flavour and not
  // the other.
  if (!kLinux386) s += R"(","IsBitReversed":"0x00)";
  s += R"(","LogDimensions":[")" + std::string(rows) + R"(",")" + cols + R"("]},"CiphertextMetaData":{"IsNTT":")" +
       ntt + R"(","IsMontgomery":"0x00"}})";
  return s;
}

TEST(MetaData, ZeroAndTypicalTexts) {
  MetaData zero;
  Result<std::string> z = zero.MarshalJSON();
  ASSERT_TRUE(z.Ok());
  const std::string zs = kLinux386 ? "0x0." + std::string(39, '0') + "p+00" : "0." + std::string(39, '0') + "e+00";
  EXPECT_EQ(z.Value(), ExpectedText(zs, "0x00", "0x00", "0x00", "0x00"));
  // Even the all-default record prints at exactly kBinarySize, because every field has a fixed
  // printed width.
  EXPECT_EQ(static_cast<int64_t>(z.Value().size()), MetaData::kBinarySize);
  // Worked: 277 − 258 = 19, which is the 23 bytes of ","IsBitReversed":"0x00 minus 2 bytes in each
  // of the two scale strings (47 bytes in hex form, 45 in decimal).
  EXPECT_EQ(MetaData::kBinarySize, kLinux386 ? 258 : 277);

  MetaData m;
  // 2^40 = 1099511627776, printed as 1.099511627776 padded with 27 zeros and e+12, or as 0x1.…p+40
  // in hex.
  m.scale = NewScale(std::ldexp(1.0, 40));
  // Rows 0 and Cols 13 give Cols the text "0x0d" and LogSlots 0 + 13, so Slots reads back as 2^13
  // = 8192.
  m.LogDimensions = {0, 13};
  m.IsBatched = true;
  m.IsNTT = true;
  Result<std::string> t = m.MarshalJSON();
  ASSERT_TRUE(t.Ok());
  const std::string st = kLinux386 ? "0x1." + std::string(39, '0') + "p+40" : "1.099511627776" + std::string(27, '0') + "e+12";
  EXPECT_EQ(t.Value(), ExpectedText(st, "0x01", "0x00", "0x0d", "0x01"));
  if constexpr (!kLinux386) {
    // These offsets hold only because every member before them has a fixed width; any change in a
    // field's width moves all later offsets.
    EXPECT_EQ(t.Value().substr(155, 4), "0x01");
    EXPECT_EQ(t.Value().substr(178, 4), "0x00");
    EXPECT_EQ(t.Value().substr(209, 4), "0x0d");
    EXPECT_EQ(t.Value().substr(248, 4), "0x01");
    EXPECT_EQ(t.Value().substr(270, 4), "0x00");
  }
  // Through a plain stream: one write out, exactly the fixed length back in.
  utils::buffer::VectorSink sink;
  ASSERT_FALSE(m.WriteTo(sink).err);
  // The extra byte checks that ReadFrom stops after kBinarySize bytes (r.n below) rather than
  // consuming everything the source holds.
  sink.bytes.push_back('x');
  utils::buffer::SpanSource src(sink.bytes, 7);
  MetaData back;
  IOResult r = back.ReadFrom(src);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.n, MetaData::kBinarySize);
  EXPECT_TRUE(back.Equal(m));
  EXPECT_EQ(back.Slots(), 8192);
  EXPECT_EQ(back.LogScale(), 40.0);
}

TEST(MetaData, DimensionsAndFlagsReadBack) {
  struct Case {
    int64_t cols;
    int64_t want;
  };
  // Cols reads back as if stored in a signed byte: 300 = 256 + 44 gives 44, 128 wraps to −128, and
  // −1 and 15 stay as they are.
  for (const Case c : {Case{300, 44}, Case{-1, -1}, Case{128, -128}, Case{15, 15}}) {
    MetaData m;
    m.LogDimensions.Cols = c.cols;
    MetaData back;
    ASSERT_FALSE(back.UnmarshalJSON(m.MarshalJSON().Value()));
    EXPECT_EQ(back.LogDimensions.Cols, c.want);
  }
  MetaData neg;
  neg.LogDimensions = {-3, 1};
  // LogSlots is Rows + Cols = −3 + 1 = −2, and a negative LogSlots gives 0 slots.
  EXPECT_EQ(neg.Slots(), 0) << "negative dimensions from the wire do not fault";
  EXPECT_EQ(neg.LogSlots(), -2);

  // HexConv takes a 0x, 0b or 0o prefix or none, allows an underscore right after a prefix, reads
  // a leading 0 as octal ("010" is 8), and returns the magnitude of a negative number ("-5" gives
  // 5).
  for (const char* t : {"1", "0x1", "0b1", "0o1", "0x_1"}) EXPECT_EQ(detail::HexConv(t).Value(), 1u) << t;
  EXPECT_EQ(detail::HexConv("0x02").Value(), 2u);
  EXPECT_EQ(detail::HexConv("010").Value(), 8u);
  EXPECT_EQ(detail::HexConv("-5").Value(), 5u);
  // Rejected: empty text, a bare prefix, a doubled, leading or trailing underscore, and digits
  // outside the base (8 in octal, 2 in binary).
  for (const char* t : {"", "x", "0x", "1__0", "_1", "1_", "08", "0b2"}) {
    EXPECT_EQ(detail::HexConv(t).Err().Message(), "hexconv: unsuccessful SetString") << t;
  }

  CiphertextMetaData cm{true, true};
  ASSERT_FALSE(cm.UnmarshalJSON(R"({"IsNTT":"0x00","IsMontgomery":"0x00"})"));
  EXPECT_FALSE(cm.IsNTT);
  EXPECT_FALSE(cm.IsMontgomery);
  // "0x02" parses but reads as false, so a flag is not simply any non-zero value; "0b1" reads as
  // true.
  ASSERT_FALSE(cm.UnmarshalJSON(R"({"IsNTT":"0x02","IsMontgomery":"0b1"})"));
  EXPECT_FALSE(cm.IsNTT);
  EXPECT_TRUE(cm.IsMontgomery);
}

TEST(MetaData, FailuresLeaveTheReceiver) {
  MetaData m;
  m.IsNTT = true;
  m.scale = NewScaleModT(int64_t{5}, 11);
  MetaData other;
  EXPECT_TRUE(other.Equal(other));
  MetaData modless = m;
  // Equal ignores the scale's modulus, so dropping Mod still compares equal.
  modless.scale.Mod.reset();
  EXPECT_TRUE(m.Equal(modless)) << "moduli are not compared";

  std::string text = m.MarshalJSON().Value();
  MetaData target = m;
  std::string broken = text;
  // 14 is the length of "IsNTT":"0x01"; the corrupted value keeps the text at its fixed size.
  broken.replace(broken.find("\"IsNTT\":\"0x01\""), 14, "\"IsNTT\":\"0xzz\"");
  EXPECT_EQ(target.UnmarshalJSON(broken).Message(), "hexconv: unsuccessful SetString");
  // The failed read leaves target as it was, including the members parsed before IsNTT.
  EXPECT_TRUE(target.Equal(m));

  // A truncated stream ends in EOF.
  for (size_t cut : {size_t{0}, size_t{1}, text.size() / 2, text.size() - 1}) {
    std::vector<uint8_t> bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(cut));
    utils::buffer::Buffer b = utils::buffer::Buffer::NewReadOnly(bytes);
    MetaData t;
    EXPECT_TRUE(utils::Is(t.ReadFrom(b).err, utils::ErrEOF())) << cut;
  }
}

// A read that fails at any member, the last of each part included, leaves
// the whole record, and each part read on its own, as it was: the receiver
// differs from the text in every member, so a member assigned before the
// failure shows.
TEST(MetaData, AFailedReadOfAnyMemberLeavesTheReceiver) {
  // before sets every member, and other differs from it in each one, so any member assigned before
  // the failure would show up.
  MetaData before;
  before.scale = NewScale(std::ldexp(1.0, 40));
  before.LogDimensions = {1, 12};
  before.IsBatched = before.IsBitReversed = before.IsNTT = before.IsMontgomery = true;
  MetaData other;
  other.scale = NewScale(std::ldexp(1.0, 20));
  other.LogDimensions = {0, 3};
  struct Case {
    std::string from, to;
    bool plaintext;
    const char* error;  // nullptr: any
  };
  const char* hex = "hexconv: unsuccessful SetString";
  // Each case corrupts one member, including the last of each part (Cols in the plaintext,
  // IsMontgomery in the ciphertext); the scale's message is not pinned, so its error is nullptr.
  std::vector<Case> cases = {
      {R"("Value":")", R"("Value":"z)", true, nullptr},
      {R"("IsBatched":"0x00")", R"("IsBatched":"0xzz")", true, hex},
      {R"("LogDimensions":["0x00")", R"("LogDimensions":["0xzz")", true, hex},
      {R"(,"0x03"])", R"(,"0xzz"])", true, hex},
      {R"("IsNTT":"0x00")", R"("IsNTT":"0xzz")", false, hex},
      {R"("IsMontgomery":"0x00")", R"("IsMontgomery":"0xzz")", false, hex},
  };
  // IsBitReversed gets a case only where the text contains it.
  if constexpr (!kLinux386) cases.push_back({R"("IsBitReversed":"0x00")", R"("IsBitReversed":"0xzz")", true, hex});
  auto broken = [](std::string text, const Case& c) {
    const size_t at = text.find(c.from);
    EXPECT_NE(at, std::string::npos) << text;
    if (at != std::string::npos) text.replace(at, c.from.size(), c.to);
    return text;
  };
  auto fails = [](const Error& e, const Case& c) {
    EXPECT_TRUE(e);
    if (c.error != nullptr) {
      EXPECT_EQ(e.Message(), c.error);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    // The corrupted text comes from other, so whatever a failed read had assigned would differ
    // from before.
    const std::string text = broken(other.MarshalJSON().Value(), c);
    MetaData whole = before;
    fails(whole.UnmarshalJSON(text), c);
    EXPECT_TRUE(whole.Equal(before));
    MetaData viaBinary = before;
    // UnmarshalBinary takes the text bytes as they are, because the binary form is the fixed-width
    // text.
    fails(viaBinary.UnmarshalBinary(std::vector<uint8_t>(text.begin(), text.end())), c);
    EXPECT_TRUE(viaBinary.Equal(before));
    if (c.plaintext) {
      PlaintextMetaData part = before.Plaintext();
      // A part's own text holds the same member strings, so the same substitution corrupts it.
      fails(part.UnmarshalJSON(broken(other.Plaintext().MarshalJSON().Value(), c)), c);
      EXPECT_TRUE(part.Equal(before.Plaintext()));
    } else {
      CiphertextMetaData part = before.Ciphertext();
      fails(part.UnmarshalJSON(broken(other.Ciphertext().MarshalJSON().Value(), c)), c);
      EXPECT_TRUE(part.Equal(before.Ciphertext()));
    }
  }
}

// The bit-reversal flag is part of the text in the main flavour and read
// back from it; the 32-bit flavour's text has no such member, so there it
// reads as false. Either way nothing of the receiver's earlier flag remains.
TEST(MetaData, BitReversalReadsBackFromTheText) {
  for (bool flag : {true, false}) {
    SCOPED_TRACE(flag);
    MetaData m;
    m.LogDimensions = {0, 5};
    m.IsBitReversed = flag;
    const std::string text = m.MarshalJSON().Value();
    if constexpr (!kLinux386) {
      EXPECT_NE(text.find(flag ? R"("IsBitReversed":"0x01")" : R"("IsBitReversed":"0x00")"), std::string::npos);
    }
    // In the kLinux386 flavour the text has no IsBitReversed, so the flag always reads back as
    // false there.
    const bool want = flag && !kLinux386;
    MetaData whole;
    // The receiver starts with the opposite of the expected flag, so a kept earlier value would
    // show.
    whole.IsBitReversed = !want;
    ASSERT_FALSE(whole.UnmarshalBinary(std::vector<uint8_t>(text.begin(), text.end())));
    EXPECT_EQ(whole.IsBitReversed, want);
    PlaintextMetaData part;
    part.IsBitReversed = !want;
    ASSERT_FALSE(part.UnmarshalJSON(m.Plaintext().MarshalJSON().Value()));
    EXPECT_EQ(part.IsBitReversed, want);
    // Equal fails only when a true flag was lost, which happens only in the kLinux386 flavour.
    EXPECT_EQ(part.Equal(m.Plaintext()), !flag || !kLinux386);
  }
}

TEST(MetaData, BinaryReadersAgreeOnTheFixedWidthForm) {
  MetaData m;
  m.scale = NewScale(std::ldexp(1.0, 40));
  m.LogDimensions = {1, 12};
  m.IsNTT = true;
  const std::string text = m.MarshalJSON().Value();
  std::string spaced = R"({"CiphertextMetaData":{"IsNTT":"0x01","IsMontgomery":"0x01"}})";
  // The padding spaces are JSON whitespace, so the result is valid text of exactly kBinarySize
  // bytes that still lacks the plaintext members.
  spaced.resize(static_cast<size_t>(MetaData::kBinarySize), ' ');  // valid JSON of the fixed length
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // The readers take exactly kBinarySize bytes: trailing bytes are ignored, while a shorter text
  // fails even when it is valid JSON.
  const Case cases[] = {
      {"written text", text, true},
      {"written text and more", text + "{}", true},
      {"short valid JSON", R"({"CiphertextMetaData":{"IsNTT":"0x01"}})", false},
      {"empty", "", false},
      {"padded to the fixed length", spaced, true},
      {"fixed length, not JSON", std::string(static_cast<size_t>(MetaData::kBinarySize), 'x'), false},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    MetaData viaBinary = m, viaStream = m;
    const Error e1 = viaBinary.UnmarshalBinary(bytes);
    utils::buffer::SpanSource src(bytes, 5);
    const Error e2 = viaStream.ReadFrom(src).err;
    EXPECT_EQ(!e1, c.ok) << c.name << ": " << e1.Message();
    // Both readers must fail or succeed alike, with the same message, and leave their receivers
    // equal.
    EXPECT_EQ(e1.Message(), e2.Message()) << c.name;
    EXPECT_TRUE(viaBinary.Equal(viaStream)) << c.name;
    if (c.ok) {
      // Accepted bytes write back to the fixed form and read back equal.
      MetaData again;
      // An accepted text, even a padded one, writes back in the canonical fixed form and reads
      // back equal.
      ASSERT_FALSE(again.UnmarshalBinary(viaBinary.MarshalBinary().Value())) << c.name;
      EXPECT_TRUE(again.Equal(viaBinary)) << c.name;
    }
  }
  // The parts have their own fixed lengths.
  CiphertextMetaData cm;
  // "{}" is shorter than CiphertextMetaData's own fixed length, so reading it ends in EOF.
  EXPECT_TRUE(utils::Is(cm.UnmarshalBinary(std::vector<uint8_t>{'{', '}'}), utils::ErrEOF()));
  PlaintextMetaData pm;
  const std::string ptext = m.Plaintext().MarshalJSON().Value();
  ASSERT_FALSE(pm.UnmarshalBinary(std::vector<uint8_t>(ptext.begin(), ptext.end())));
  EXPECT_TRUE(pm.Equal(m.Plaintext()));
}

TEST(MetaData, TruncatedFormsEndInEOF) {
  MetaData m;
  m.scale = NewScaleModT(int64_t{5}, 11);
  const std::string text = m.MarshalJSON().Value();
  // Every prefix of the text, cut at any position, fails with EOF in both the binary and the JSON
  // readers.
  for (size_t cut = 0; cut < text.size(); ++cut) {
    const std::vector<uint8_t> bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(cut));
    MetaData a, b;
    EXPECT_TRUE(utils::Is(a.UnmarshalBinary(bytes), utils::ErrEOF())) << cut;
    const Error e = b.UnmarshalJSON(std::string_view(text).substr(0, cut));
    EXPECT_TRUE(utils::Is(e, utils::ErrEOF())) << cut << ": " << e.Message();
  }
}

}  // namespace
}  // namespace pelorin::core::rlwe
