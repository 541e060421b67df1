// Writes the seed corpora of the fuzz targets from the library's own writers:
//   fuzz_seeds <outdir>   ->   <outdir>/<target>/seed-N
// Ring degrees stay small (N = 16 and 32) so that each seed is a few
// kilobytes at most.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lib/structs/cipher_vector.hpp"
#include "pelorin/circuits/common/polynomial/power_basis.hpp"
#include "pelorin/utils/buffer/buffer.hpp"
#include "pkg/common/serialization/base64.hpp"
#include "pkg/common/serialization/binarycodec.hpp"
#include "pkg/common/varnexio/varnexio.hpp"
#include "pkg/cryptobackend/morvel/csv_dataset.hpp"
#include "pkg/cryptobackend/morvel/prediction_records.hpp"
#include "pkg/smc/protocols/regression/prediction.hpp"
#include "lib/mat/mat.hpp"
#include "pelorin/core/rlwe/ciphertext.hpp"
#include "pelorin/core/rlwe/encryptor.hpp"
#include "pelorin/core/rlwe/evaluation_key.hpp"
#include "pelorin/core/rlwe/gadget_ciphertext.hpp"
#include "pelorin/core/rlwe/keygen.hpp"
#include "pelorin/core/rlwe/keys.hpp"
#include "pelorin/core/rlwe/metadata.hpp"
#include "pelorin/core/rlwe/parameters.hpp"
#include "pelorin/core/rlwe/plaintext.hpp"
#include "pelorin/core/rlwe/scale.hpp"
#include "pelorin/ring/poly.hpp"
#include "pelorin/ring/ring.hpp"
#include "pelorin/ring/ringqp/ringqp.hpp"
#include "pelorin/ring/subring.hpp"
#include "pelorin/utils/structs/map.hpp"
#include "pelorin/utils/structs/matrix.hpp"
#include "pelorin/utils/structs/vector.hpp"
#include "pelorin/schemes/bgv/parameters.hpp"
#include "pelorin/schemes/ckks/encoder.hpp"
#include "pelorin/schemes/ckks/parameters.hpp"
#include "pkg/smc/protocols/pir/database_index.hpp"
#include "pkg/smc/protocols/pir/parameters.hpp"
#include "fuzz_pir_presets.hpp"

namespace {

using namespace pelorin;
namespace rlwe = pelorin::core::rlwe;
using Bytes = std::vector<uint8_t>;

// Seeds by target name. Iterating the std::map in main writes targets in name order, and each
// vector's order becomes the seed-N numbering, so the order of the Add calls fixes the file names.
std::map<std::string, std::vector<Bytes>> g_seeds;

// Reports and exits with status 1; a failure while building seeds ends the run before the write
// loop in main starts.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "fuzz_seeds: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a result, or dies with the label followed by the error's message.
template <class R>
auto Must(R r, const char* what) {
  if (!r.Ok()) Die(std::string(what) + ": " + r.Err().Message());
  return std::move(r).Value();
}

// Appends in call order; the third Add for a target becomes its seed-2 file.
void Add(const std::string& target, Bytes b) { g_seeds[target].push_back(std::move(b)); }
// Copies the text's characters only; no terminating NUL is added, though NULs inside a std::string
// are kept.
void AddText(const std::string& target, const std::string& s) { Add(target, Bytes(s.begin(), s.end())); }
// A seed behind a selector byte (targets that read several kinds).
void AddSel(const std::string& target, uint8_t sel, const Bytes& b) {
  // The selector byte comes first: AddSel(t, 1, {7, 8, 9}) stores 1, 7, 8, 9.
  Bytes out{sel};
  out.insert(out.end(), b.begin(), b.end());
  Add(target, std::move(out));
}

template <class T>
Bytes Marshal(const T& v, const char* what) {
  return Must(v.MarshalBinary(), what);
}

// A fixed word pattern below each modulus, so that seeds are deterministic.
uint64_t g_state = 0x243f6a8885a308d3ULL;
// A 64-bit linear congruential step from a fixed start, returning the top 53 bits. All seed code
// that calls Next shares this one state, so adding or moving a call changes every later value.
uint64_t Next() {
  g_state = g_state * 6364136223846793005ULL + 1442695040888963407ULL;
  return g_state >> 11;
}
// Writes a value below the row's modulus into each word of rows 0 to Level(), so moduli needs at
// least Level() + 1 entries; Poly(16, 2) with {193, 257, 449} fills three rows.
void Fill(ring::Poly& p, const std::vector<uint64_t>& moduli) {
  for (int i = 0; i <= p.Level(); ++i)
    for (uint64_t& w : p.Row(i)) w = Next() % moduli[static_cast<size_t>(i)];
}

// rlwe parameters with the default secret and error distributions and a scale of 2^20 whose
// modulus is 0, or exit on failure.
rlwe::Parameters Params(int logN, std::vector<uint64_t> q, std::optional<std::vector<uint64_t>> p, ring::Type type,
                        bool ntt) {
  return Must(rlwe::NewParameters(logN, q, p, rlwe::DefaultXs, rlwe::DefaultXe, type,
                                  rlwe::NewScaleModT(uint64_t{1} << 20, 0), ntt),
              "parameters");
}

// Each seed starts with a selector byte, which in these calls goes with the element type: in the
// vector target 0 is uint64, 1 is uint8, 2 is double and 3 is nested int32 vectors.
void Structs() {
  using utils::structs::Map;
  using utils::structs::Matrix;
  using utils::structs::Vector;
  AddSel("fuzz_structs_vector", 0, Marshal(Vector<uint64_t>{1, 2, ~uint64_t{0}}, "vector"));
  AddSel("fuzz_structs_vector", 1, Marshal(Vector<uint8_t>{}, "vector"));
  AddSel("fuzz_structs_vector", 1, Marshal(Vector<uint8_t>{7, 8, 9}, "vector"));
  // NaN, infinity and negative zero exercise special float values.
  AddSel("fuzz_structs_vector", 2, Marshal(Vector<double>{1.5, -0.0, NAN, INFINITY}, "vector"));
  AddSel("fuzz_structs_vector", 3,
         Marshal(Vector<Vector<int32_t>>{Vector<int32_t>{-1, 2}, Vector<int32_t>{}, Vector<int32_t>{3}}, "vector"));

  // Rows of unequal length, one of them empty; an empty matrix follows.
  AddSel("fuzz_structs_matrix", 0, Marshal(Matrix<uint64_t>(std::vector<std::vector<uint64_t>>{{1, 2}, {}, {3}}), "m"));
  AddSel("fuzz_structs_matrix", 1, Marshal(Matrix<int16_t>(std::vector<std::vector<int16_t>>{{-1}, {2, 3, 4}}), "m"));
  AddSel("fuzz_structs_matrix", 0, Marshal(Matrix<uint64_t>{}, "m"));

  Map<uint64_t, Vector<uint64_t>> mu;
  mu[5] = Vector<uint64_t>{1, 2};
  // Keys at the extremes: all ones here and a negative key in the signed map below, with an empty
  // value vector.
  mu[~uint64_t{0}] = Vector<uint64_t>{};
  AddSel("fuzz_structs_map", 0, Marshal(mu, "map"));
  Map<int64_t, Vector<uint8_t>> ms;
  ms[-3] = Vector<uint8_t>{1};
  ms[4] = Vector<uint8_t>{2, 3};
  AddSel("fuzz_structs_map", 1, Marshal(ms, "map"));
  AddSel("fuzz_structs_map", 1, Marshal(Map<int64_t, Vector<uint8_t>>{}, "map"));
}

void Rings() {
  ring::Poly p(16, 2);
  Fill(p, {193, 257, 449});
  Add("fuzz_ring_poly", Marshal(p, "poly"));
  Add("fuzz_ring_poly", Marshal(ring::Poly(), "poly"));
  // The second row is shrunk to 3 words while the first keeps 8, giving a poly whose rows differ
  // in length.
  ring::Poly ragged(8, 1);
  ragged.Coeffs[1].resize(3);
  Add("fuzz_ring_poly", Marshal(ragged, "poly"));

  // Q holds two rows and P one, filled below with the matching moduli; the second seed pairs a
  // one-row Q with a default P.
  ring::ringqp::Poly qp(ring::Poly(16, 1), ring::Poly(16, 0));
  Fill(qp.Q, {193, 257});
  Fill(qp.P, {449});
  Add("fuzz_ringqp_poly", Marshal(qp, "qp"));
  Add("fuzz_ringqp_poly", Marshal(ring::ringqp::Poly(ring::Poly(16, 0), ring::Poly()), "qp"));

  AddText("fuzz_ring_ring", Must(Must(ring::NewRing(16, {193, 257}), "ring").MarshalJSON(), "ring json"));
  AddText("fuzz_ring_ring",
          Must(Must(ring::NewRingFromType(16, {193}, ring::Type::ConjugateInvariant), "ring").MarshalJSON(), "json"));
  // A JSON null as a third description.
  AddText("fuzz_ring_ring", "null");

  AddText("fuzz_ring_type", ring::MarshalJSON(ring::Type::Standard));
  AddText("fuzz_ring_type", ring::MarshalJSON(ring::Type::ConjugateInvariant));
}

// Each parameter set gives its byte form to one target and its JSON text to both the JSON target
// and the literal target.
void Parameters(const std::vector<rlwe::Parameters>& all) {
  for (const rlwe::Parameters& p : all) {
    Add("fuzz_rlwe_parameters", Marshal(p, "params"));
    const std::string text = Must(p.MarshalJSON(), "params json");
    AddText("fuzz_rlwe_parameters_json", text);
    AddText("fuzz_rlwe_parameters_literal", text);
  }
  // Literals with generated primes and explicit distributions.
  const std::string gen =
      R"({"LogN":4,"LogQ":[20,21],"LogP":[22],"Xs":{"Type":"Ternary","H":4},)"
      R"("Xe":{"Type":"DiscreteGaussian","Sigma":3.2,"Bound":19.2},"RingType":"ConjugateInvariant","NTTFlag":true})";
  AddText("fuzz_rlwe_parameters_json", gen);
  AddText("fuzz_rlwe_parameters_literal", gen);

  // A power of two, a value with modulus 65537, a fraction, and zero.
  for (const rlwe::Scale& s : {rlwe::NewScale(uint64_t{1} << 40), rlwe::NewScaleModT(uint64_t{3}, 65537),
                               rlwe::NewScale(0.125), rlwe::NewScale(0)}) {
    AddText("fuzz_rlwe_scale", Must(s.MarshalJSON(), "scale"));
  }
}

// A filled metadata and a default one feed the general and plaintext targets; the ciphertext
// target gets the filled one twice, without and then with IsMontgomery.
void MetaData() {
  rlwe::MetaData md;
  md.scale = rlwe::NewScale(std::ldexp(1.0, 40));
  md.LogDimensions = {0, 3};
  md.IsBatched = true;
  md.IsNTT = true;
  Add("fuzz_rlwe_metadata", Marshal(md, "metadata"));
  Add("fuzz_rlwe_metadata", Marshal(rlwe::MetaData{}, "metadata"));
  Add("fuzz_rlwe_plaintext_metadata", Marshal(md.Plaintext(), "pt metadata"));
  Add("fuzz_rlwe_plaintext_metadata", Marshal(rlwe::PlaintextMetaData{}, "pt metadata"));
  Add("fuzz_rlwe_ciphertext_metadata", Marshal(md.Ciphertext(), "ct metadata"));
  md.IsMontgomery = true;
  Add("fuzz_rlwe_ciphertext_metadata", Marshal(md.Ciphertext(), "ct metadata"));
}

// Plaintexts, ciphertexts, a power basis and cipher vectors over the given parameters, filled with
// words below the Q moduli.
void Elements(const rlwe::Parameters& params) {
  const std::vector<uint64_t> q = params.Q();
  rlwe::Plaintext pt = rlwe::NewPlaintext(params);
  Fill(*pt.Value, q);
  pt.MetaData->scale = rlwe::NewScale(1024);
  Add("fuzz_rlwe_plaintext", Marshal(pt, "plaintext"));
  // A second plaintext with its metadata pointer reset, so a form without metadata is seeded too.
  rlwe::Plaintext bare = rlwe::NewPlaintext(params, 0);
  bare.MetaData.reset();
  Add("fuzz_rlwe_plaintext", Marshal(bare, "plaintext"));

  rlwe::Ciphertext ct = rlwe::NewCiphertext(params, 1);
  for (auto& poly : ct.Value) Fill(*poly, q);
  Add("fuzz_rlwe_ciphertext", Marshal(ct, "ciphertext"));
  // The second ciphertext is written unfilled, as constructed.
  Add("fuzz_rlwe_ciphertext", Marshal(rlwe::NewCiphertext(params, 2, 0), "ciphertext"));

  namespace polynomial = pelorin::circuits::common::polynomial;
  // A power basis over the filled ciphertext, with an extra entry written in at key 2.
  polynomial::PowerBasis pb = polynomial::NewPowerBasis(ct, utils::bignum::Basis::Chebyshev);
  pb.Value.insert_or_assign(2, rlwe::NewCiphertext(params, 2, 0));
  Add("fuzz_polynomial_power_basis", Marshal(pb, "power basis"));
  Add("fuzz_polynomial_power_basis", Marshal(polynomial::PowerBasis{}, "power basis"));

  rlwe::MetaData md;
  md.scale = rlwe::NewScale(std::ldexp(1.0, 20));
  md.LogDimensions = {0, 3};
  md.IsNTT = true;
  // Packing fields are set by hand, and every polynomial of every ciphertext is filled before
  // writing.
  lib::structs::CipherVector cv = lib::structs::NewCipherVector(params, params.MaxLevel(), 2, md);
  cv.ValPerCT = {8, 3};
  cv.PackingMethod = 1;
  cv.PackingSpacing = 2;
  for (auto& c : cv.Value)
    for (auto& poly : c.Value) Fill(*poly, q);
  Add("fuzz_lib_cipher_vector", Marshal(cv, "cipher vector"));
  // The cast makes Marshal deduce the metadata base type for the metadata target; the default
  // metadata follows as a second seed.
  Add("fuzz_lib_cipher_vector_metadata", Marshal(static_cast<const lib::structs::MetaData&>(cv), "cv metadata"));
  Add("fuzz_lib_cipher_vector_metadata", Marshal(lib::structs::MetaData{}, "cv metadata"));
  lib::structs::CipherTable table;
  table.Value.push_back(cv);
  table.Value.push_back(lib::structs::NewCipherVector(params, 0, 1, md));
  // A table of the filled vector and a second, unfilled one.
  Add("fuzz_lib_cipher_table", Must(table.MarshalBinary(), "table"));
}

void Keys(const rlwe::Parameters& params) {
  // Key generation draws its randomness from Next, so the bytes of every key seed repeat from run
  // to run as long as the calls to Next keep their order.
  auto entropy = [](std::span<uint8_t> out) -> utils::Error {
    for (uint8_t& b : out) b = static_cast<uint8_t>(Next());
    return {};
  };
  rlwe::KeyGenerator kg = Must(rlwe::detail::NewKeyGeneratorFromEntropy(params, entropy), "key generator");
  const rlwe::SecretKey sk = kg.GenSecretKeyNew().Value();
  Add("fuzz_rlwe_secret_key", Marshal(sk, "sk"));
  Add("fuzz_rlwe_public_key", Marshal(kg.GenPublicKeyNew(sk), "pk"));

  // Three key shapes: default, compressed, and base-two decomposition 4 with LevelQ 0.
  const rlwe::EvaluationKeyParameters plain{};
  rlwe::EvaluationKeyParameters compressed{};
  compressed.Compressed = true;
  rlwe::EvaluationKeyParameters base2{};
  base2.BaseTwoDecomposition = 4;
  base2.LevelQ = 0;

  auto rlkSet = std::make_shared<rlwe::RelinearizationKey>();
  // Each key is written three times: whole, as its evaluation-key base and as its gadget base.
  // rlkSet keeps the last key that is not compressed, so a later uncompressed key overwrites an
  // earlier one.
  for (const rlwe::EvaluationKeyParameters& ep : {plain, compressed, base2}) {
    rlwe::RelinearizationKey rlk = kg.GenRelinearizationKeyNew(sk, std::span(&ep, 1));
    Add("fuzz_rlwe_relinearization_key", Marshal(rlk, "rlk"));
    Add("fuzz_rlwe_evaluation_key", Marshal(static_cast<const rlwe::EvaluationKey&>(rlk), "evk"));
    Add("fuzz_rlwe_gadget_ciphertext", Marshal(static_cast<const rlwe::GadgetCiphertext&>(rlk), "gadget"));
    if (!rlk.IsCompressed()) *rlkSet = rlk;
  }

  const std::vector<uint64_t> galEls = {params.GaloisElement(1), params.GaloisElement(-1)};
  auto galois = std::make_shared<rlwe::GaloisKeyMap>();
  for (const rlwe::EvaluationKeyParameters& ep : {plain, compressed}) {
    for (rlwe::GaloisKey& gk : kg.GenGaloisKeysNew(galEls, sk, std::span(&ep, 1))) {
      Add("fuzz_rlwe_galois_key", Marshal(gk, "gk"));
      // Only compressed Galois keys go into the map, keyed by element, so the full set below pairs
      // the kept relinearization key with compressed Galois keys.
      if (ep.Compressed) (*galois)[gk.GaloisElement] = gk;
    }
  }

  // Three sets: both kinds of key, the relinearization key alone, and empty.
  rlwe::MemEvaluationKeySet set;
  set.RelinearizationKey = rlkSet;
  set.GaloisKeys = galois;
  Add("fuzz_rlwe_evaluation_key_set", Marshal(set, "key set"));
  rlwe::MemEvaluationKeySet onlyRlk;
  onlyRlk.RelinearizationKey = rlkSet;
  Add("fuzz_rlwe_evaluation_key_set", Marshal(onlyRlk, "key set"));
  Add("fuzz_rlwe_evaluation_key_set", Marshal(rlwe::MemEvaluationKeySet{}, "key set"));
}

// CKKS and BGV parameter texts, and CKKS plaintexts for the decoder (a
// selector byte in front: bit 0 picks the arbitrary-precision decoder).
void Schemes() {
  namespace ckks = pelorin::schemes::ckks;
  namespace bgv = pelorin::schemes::bgv;
  // For each ring type, the CKKS parameters feed the parameter target and, under selector 2, the
  // scheme context target, whose selector 1 takes the plain rlwe parameters.
  for (const auto type : {ring::Type::Standard, ring::Type::ConjugateInvariant}) {
    ckks::ParametersLiteral lit;
    lit.LogN = 5;
    lit.LogQ = std::vector<int64_t>{55, 45, 45};
    lit.LogP = std::vector<int64_t>{60};
    lit.LogDefaultScale = 45;
    lit.RingType = type;
    const ckks::Parameters params = Must(ckks::NewParametersFromLiteral(lit), "ckks parameters");
    Add("fuzz_ckks_parameters", Marshal(params, "ckks parameters bytes"));
    AddSel("fuzz_lib_scheme_context", 2, Marshal(params, "ckks parameters bytes"));
    AddSel("fuzz_lib_scheme_context", 1, Marshal(params.GetRLWEParameters(), "rlwe parameters bytes"));
    // Decoder seeds come only from the standard ring.
    if (type != ring::Type::Standard) continue;
    ckks::Encoder enc(params);
    std::vector<double> values(static_cast<size_t>(params.MaxSlots()));
    // Next() % 2001 - 1000 lies in -1000..1000 and is then scaled by 2^-10: a draw of 1512 gives
    // 512 / 1024 = 0.5.
    for (size_t i = 0; i < values.size(); ++i) values[i] = std::ldexp(static_cast<double>(Next() % 2001) - 1000, -10);
    rlwe::Plaintext pt = ckks::NewPlaintext(params, params.MaxLevel());
    if (const auto err = enc.Encode(values, pt)) Die("ckks encode: " + err.Message());
    const Bytes ptBytes = Marshal(pt, "ckks plaintext bytes");
    // 33 differs from 32 only in bit 0, so the same plaintext reaches both decoders.
    AddSel("fuzz_ckks_decode", 32, ptBytes);
    AddSel("fuzz_ckks_decode", 33, ptBytes);
  }
  bgv::ParametersLiteral lit;
  lit.LogN = 5;
  lit.LogQ = std::vector<int64_t>{55, 45};
  lit.LogP = std::vector<int64_t>{60};
  lit.PlaintextModulus = 65537;
  Add("fuzz_bgv_parameters", Marshal(Must(bgv::NewParametersFromLiteral(lit), "bgv parameters"), "bgv parameters bytes"));
  // The BGV parameters are built a second time from the same literal for selector 3; selector 4
  // gets no payload.
  AddSel("fuzz_lib_scheme_context", 3,
         Marshal(Must(bgv::NewParametersFromLiteral(lit), "bgv parameters"), "bgv parameters bytes"));
  AddSel("fuzz_lib_scheme_context", 4, {});
}

// Retrieval: both presets' parameter bytes, an index, and answers of the
// small set of fuzz_pir_response (N = 16) in two of its modes.
void Pir() {
  namespace pir = pkg::smc::protocols::pir;
  for (const auto& lit : fuzz::PirPresetLiterals()) AddText("fuzz_pir_parameters", lit.MarshalJSON());
  pir::DatabaseIndex idx;
  // Three text keys, then one integer key with only the top bit set.
  for (const char* k : {"alice", "bob", "carol"}) idx.AddKey(k);
  idx.AddUint64Key(uint64_t{1} << 63);
  Add("fuzz_pir_database_index", Must(idx.MarshalBinary(), "index bytes"));

  // Mode 3 uses a one-row polynomial and mode 0 a two-row one; word j of row i holds 1000 * j + i,
  // so row 1, word 5 holds 5001.
  for (const int mode : {0, 3}) {
    const int rows = mode == 3 ? 1 : 2;
    ring::Poly p(16, rows - 1);
    for (int i = 0; i < rows; ++i) {
      for (size_t j = 0; j < 16; ++j) p.Coeffs[static_cast<size_t>(i)][j] = 1000 * j + static_cast<uint64_t>(i);
    }
    const Bytes pb = Must(p.MarshalBinary(), "answer polynomial");
    // Eight header bytes with the first set to 2, then four copies of the polynomial's bytes; the
    // selector puts 6 above the two mode bits, giving 24 for mode 0 and 27 for mode 3.
    Bytes resp(8, 0);
    resp[0] = 2;
    for (int k = 0; k < 4; ++k) resp.insert(resp.end(), pb.begin(), pb.end());
    AddSel("fuzz_pir_response", static_cast<uint8_t>((6 << 2) | mode), resp);
  }

  // Context metadata: base64url parameters, NUL, base64url index.
  auto b64 = [](const Bytes& b) { return pkg::common::serialization::EncodeBase64URL(b); };
  pir::ParametersLiteral small;
  // Copies the scheme part of the N11Q54 preset, then shrinks the sizes below.
  static_cast<pir::SchemeParametersLiteral&>(small) = pir::N11Q54;
  small.LogN = 4;  // a small ring; the context reads any degree
  small.L = 2;
  small.D = 2;
  small.K = 1;
  small.ObjectSize = 16;
  const std::string json = small.MarshalJSON();
  const std::string meta = b64(Bytes(json.begin(), json.end())) + std::string(1, '\0') +
                           b64(Must(idx.MarshalBinary(), "index bytes"));
  AddText("fuzz_pir_context_metadata", meta);

  // Encrypted results: a framed answer and a framed null.
  Bytes framed = {4, 0, 0, 0, 0, 0, 0, 0, 0x43, 1, 2, 3};
  Add("fuzz_pir_encrypted_result", framed);
  Add("fuzz_pir_encrypted_result", Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0xF6});
}

// The client backend's text and frame readers.
void Backend() {
  namespace varnexio = pkg::common::varnexio;
  namespace morvel = pkg::cryptobackend::morvel;
  {
    // Both writers share one sink, so their output lands in call order.
    utils::buffer::VectorSink sink;
    varnexio::NumberWriter nw(sink);
    varnexio::StructWriter sw(sink);
    (void)nw.WriteUint64(2);
    (void)sw.WriteStruct(pkg::common::serialization::Bytes{1, 2, 3});
    (void)sw.WriteStruct(pkg::common::serialization::Bytes{});
    (void)nw.WriteInt(-1);
    AddSel("fuzz_varnexio_struct_reader", 0x24, sink.bytes);  // number, frame, frame, number
    // The same stream with its first eight bytes dropped, under another selector.
    AddSel("fuzz_varnexio_struct_reader", 0xaa, Bytes(sink.bytes.begin() + 8, sink.bytes.end()));
  }
  // A base64 text with a line break and padding.
  AddSel("fuzz_serialization_base64", 1, Bytes{'A', 'Q', 'I', 'D', '\n', 'Y', 'Q', '=', '='});
  AddSel("fuzz_serialization_base64", 0, Must(pkg::common::serialization::Binarycodec{}.Marshal(Bytes(30, 7)), "cbor"));
  AddSel("fuzz_serialization_base64", 0, Bytes{0x5f, 0x41, 1, 0x40, 0xff});
  // Float texts in many spellings: a comma decimal, padding spaces, hex, digit separators, nan and
  // an out-of-range exponent.
  for (const char* s : {"1.5", " 3,5 ", "-INF", "0x1.8p-3", "1_000.5e-3", "nan", "1e400"}) AddText("fuzz_mathutils_to_float", s);
  {
    utils::buffer::VectorSink out;
    const std::vector<std::string> cols = {"a", "b c", "\"q\""};
    // Headers with a space and with quotes, and rows of different lengths; a truthy error from the
    // writer ends the run.
    if (morvel::WriteCSVDatasetWithCols<double>({{1.5, -2, 1e-7}, {1e+21}}, cols, out)) Die("csv");
    AddSel("fuzz_morvel_csv_dataset", 1, out.bytes);
  }
  // A hand-written CSV with a quoted field, CRLF, a blank line, and a three-field row after a
  // two-field one.
  AddSel("fuzz_morvel_csv_dataset", 0, Bytes{'1', ',', '"', '2', '"', '\r', '\n', '\n', '3', ',', '4', ',', '5'});
}

// Regression prediction: model parameters, encrypted data sets and
// predictions, the exchange records, and the matrix byte form.
void Regression() {
  namespace ckks = pelorin::schemes::ckks;
  namespace regression = pkg::smc::protocols::regression;
  namespace morvel = pkg::cryptobackend::morvel;
  ckks::ParametersLiteral lit;
  lit.LogN = 5;
  lit.LogQ = std::vector<int64_t>{55, 45};
  lit.LogDefaultScale = 45;
  lit.RingType = ring::Type::ConjugateInvariant;
  // The same CKKS set as the Params of the fuzz_regression_prediction target, so the prediction
  // seed can be decoded there.
  const ckks::Parameters params = Must(ckks::NewParametersFromLiteral(lit), "ckks parameters");
  regression::ModelParameters model;
  model.CkksParams = params;
  model.PredictionParams.ActivationParams = {regression::kSigmoid, -8, 8, 7};
  model.PredictionParams.Features = 2;
  model.PredictionParams.Classes = 3;
  model.PredictionParams.Standardization = true;
  // Means and deviations, one per feature.
  model.Mn = {0.5, -1};
  model.Std = {2, 0.25};
  // Written while Classes is still 3; the change to 16 below affects only the encrypted data.
  Add("fuzz_regression_model_parameters", Marshal(model, "model parameters"));

  rlwe::KeyGenerator kg = rlwe::NewKeyGenerator(params);
  auto sk = std::make_shared<rlwe::SecretKey>(kg.GenSecretKeyNew().Value());
  const std::vector<regression::Sample> data = {{{1, 2}}, {{3, 4}}, {{-1, 0.5}}, {{7, 8}}};
  model.PredictionParams.Classes = 16;  // gap 2: two batches
  const regression::EncryptResult enc = Must(regression::EncryptDataset(1, data, model, sk), "encrypt dataset");
  regression::EncryptedDataset ds;
  ds.Value = enc.Value;
  ds.Size = enc.Size;
  Add("fuzz_regression_encrypted_dataset", Marshal(ds, "encrypted dataset"));
  regression::Prediction pred;
  // The prediction takes the first ciphertext of each encrypted row.
  for (const auto& row : enc.Value) pred.Value.push_back(row[0]);
  pred.Size = enc.Size;
  pred.Classes = 16;
  Add("fuzz_regression_prediction", Marshal(pred, "prediction"));

  morvel::EncryptedLabels labels;
  labels.Classes = 2;
  labels.Value = lib::structs::CipherVector();
  // The labels reuse the second ciphertext of the first row, so EncryptDataset must give that row
  // at least two entries.
  labels.Value->Value.push_back(enc.Value[0][1]);
  labels.Value->ValPerCT = {4};
  morvel::EncryptedPrediction ep;
  ep.AddPrediction(&pred, &labels);
  // Selector 0 takes encrypted predictions, a filled one and an empty one; selector 1 takes the
  // labels alone.
  AddSel("fuzz_morvel_prediction_records", 0, Marshal(ep, "encrypted prediction"));
  AddSel("fuzz_morvel_prediction_records", 0, Marshal(morvel::EncryptedPrediction(), "empty encrypted prediction"));
  AddSel("fuzz_morvel_prediction_records", 1, Marshal(labels, "encrypted labels"));

  lib::mat::FloatMatrix m = lib::mat::NewRandomFloatMatrix(3, -1, 1, 2, 3);
  Add("fuzz_mat_float_matrix", m.MarshalBinary());
  // A second matrix, built with 0 as its first size.
  Add("fuzz_mat_float_matrix", lib::mat::NewFloatMatrix(0, 5).MarshalBinary());
}

// The CBOR list of encrypted statistics, around a ciphertext of the
// statistics target's parameters (LogN 5, LogQ {55, 45}); and data-set shapes.
void Statistics() {
  namespace ckks = pelorin::schemes::ckks;
  ckks::ParametersLiteral lit;
  lit.LogN = 5;
  lit.LogQ = std::vector<int64_t>{55, 45};
  lit.LogDefaultScale = 45;
  const ckks::Parameters params = Must(ckks::NewParametersFromLiteral(lit), "statistics parameters");
  const rlwe::SecretKey sk = rlwe::NewKeyGenerator(params).GenSecretKeyNew().Value();
  rlwe::Plaintext pt = ckks::NewPlaintext(params, params.MaxLevel());
  ckks::Encoder enc = ckks::NewEncoder(params);
  const std::vector<double> values = {0, 0.5, 1};
  if (enc.Encode(std::span<const double>(values), pt)) Die("statistics encode");
  auto encryptor = Must(rlwe::NewEncryptor(params, sk), "statistics encryptor");
  const Bytes ct = Marshal(Must(encryptor.EncryptNew(pt), "statistics encrypt"), "statistics ciphertext");

  // Writes a CBOR head: the major type goes in the top three bits, and a value below 24 goes
  // inline, up to 255 after 24, and above that in two bytes after 25. head(b, 5, 7) gives 0xa7;
  // head(b, 2, 300) gives 0x59, 0x01, 0x2c.
  auto head = [](Bytes& b, uint8_t major, uint64_t v) {
    const auto m = static_cast<uint8_t>(major << 5);
    if (v < 24) {
      b.push_back(static_cast<uint8_t>(m | v));
    } else if (v <= 0xff) {
      b.insert(b.end(), {static_cast<uint8_t>(m | 24), static_cast<uint8_t>(v)});
    } else {
      b.insert(b.end(), {static_cast<uint8_t>(m | 25), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    }
  };
  // A CBOR text string: a major-3 head with the length, then the characters.
  auto text = [&](Bytes& b, std::string_view t) {
    head(b, 3, t.size());
    b.insert(b.end(), t.begin(), t.end());
  };
  Bytes list;
  // An array of two maps, one per quantity.
  head(list, 4, 2);
  for (const char* quantity : {"quantiles", "mean"}) {
    // Seven pairs follow: Name, Variable, Quantity, Ciphertext, MaxBound, MinBound and
    // QuantilesKValue.
    head(list, 5, 7);
    text(list, "Name");
    text(list, "x");
    text(list, "Variable");
    text(list, "v");
    text(list, "Quantity");
    text(list, quantity);
    text(list, "Ciphertext");
    // The ciphertext goes in as a CBOR byte string, major type 2.
    head(list, 2, ct.size());
    list.insert(list.end(), ct.begin(), ct.end());
    text(list, "MaxBound");
    list.insert(list.end(), {0xf9, 0x4d, 0x00});  // 20.0 as a half
    text(list, "MinBound");
    // Major type 1 holds -1 - n, so 9 stands for the value noted.
    head(list, 1, 9);  // -10
    text(list, "QuantilesKValue");
    head(list, 0, 0);
  }
  Add("fuzz_structs_statistics", list);
  Add("fuzz_structs_statistics", Bytes{0x80});
  Add("fuzz_structs_statistics", Bytes{0x9f, 0xbf, 0x64, 'n', 'a', 'm', 'e', 0x7f, 0x61, 'a', 0xff, 0xff, 0xff});

  Add("fuzz_vossle_dataset", Bytes{3, 2, 2, 4, 8, 2, 6, 10, 2, 1, 3, 1, 5, 2, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 2});
  Add("fuzz_vossle_dataset", Bytes{5, 0, 3, 1, 2, 3, 1, 1, 0, 3, 9, 9, 9});
}

// Texts of the C interface: base64url and CSV.
void InterfaceTexts() {
  // base64url texts: empty, padded and unpadded forms, the URL alphabet, and line breaks inside.
  for (const char* t : {"", "Zm9vYmFy", "Zg==", "Zm8=", "-_8=", "Zm9v\r\nYmFy", "Zg=\n=", "QR=="}) {
    AddText("fuzz_cryptoso_base64url", t);
  }
  // CSV texts with headers, CRLF, quoted fields with doubled quotes, spaces, a blank line and
  // special number spellings.
  for (const char* t : {"x,y\n1.5,-2\n0.25", "1,2\r\n3\r\n", "\"a,b\",\"say \"\"hi\"\"\"\n1", " 1 , 2 \n\n3",
                        "1e3,0x1p-2,+Inf,NaN,-0,1_000", "0.0000001,123456789012345680000"}) {
    AddText("fuzz_cryptoso_csv", t);
  }
  // Post-processing: a mode byte, an epsilon byte, then CSV text.
  using namespace std::string_literals;
  // The s suffix keeps the leading NUL bytes in each string; \x10 ends at h, so the second text
  // has mode byte 1 and epsilon byte 16.
  for (const std::string& t : {"\0\0n0,d0,n1,d1\n10,2,7,1\n5,-2,4,1.5"s, "\1\x10h\n100,10,85,20,60,15\n1"s,
                               "\2\0"s + "200,400,999,3,6,14\n1,0\n0,4\n0,0,30\n0\n0\n0"}) {
    AddText("fuzz_postprocessing", t);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument, the output directory; anything else exits with status 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <outdir>\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];

  // Four parameter sets: Q with a separate P, the same moduli all in Q with NTT off, the
  // conjugate-invariant ring, and LogN 5 with other moduli.
  const rlwe::Parameters withP = Params(4, {193, 257}, std::vector<uint64_t>{449}, ring::Type::Standard, true);
  const rlwe::Parameters noP = Params(4, {193, 257, 449}, std::nullopt, ring::Type::Standard, false);
  const rlwe::Parameters ci = Params(4, {193, 257}, std::vector<uint64_t>{449}, ring::Type::ConjugateInvariant, true);
  const rlwe::Parameters five = Params(5, {193, 449}, std::vector<uint64_t>{577}, ring::Type::Standard, true);

  // The order matters: Rings, Elements, Keys and Schemes draw from the shared Next state, so
  // reordering these calls changes the bytes of later seeds.
  Structs();
  Rings();
  Parameters({withP, noP, ci, five});
  MetaData();
  Elements(withP);
  Keys(withP);
  Keys(five);
  Schemes();
  Pir();
  Backend();
  Statistics();
  InterfaceTexts();
  Regression();

  // Targets come out in name order, and directories are created as needed.
  for (const auto& [target, seeds] : g_seeds) {
    const std::filesystem::path dir = out / target;
    std::filesystem::create_directories(dir);
    for (size_t i = 0; i < seeds.size(); ++i) {
      // Truncates an existing seed-N; files from an earlier run with a higher number are left in
      // place.
      std::ofstream f(dir / ("seed-" + std::to_string(i)), std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
      // The stream's state after the write decides failure, which ends the run and names the path.
      if (!f) Die("cannot write " + (dir / ("seed-" + std::to_string(i))).string());
    }
  }
  std::printf("fuzz_seeds: %zu targets written to %s\n", g_seeds.size(), out.c_str());
  return 0;
}
