// Copies of the encryptor, the evaluator and the decryptor working at once
// on two threads give exactly what the same copies give one after the
// other. Built as its own program under ThreadSanitizer, and into the rlwe
// tests otherwise.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "pelorin/core/rlwe/decryptor.hpp"
#include "pelorin/core/rlwe/encryptor.hpp"
#include "pelorin/core/rlwe/evaluator.hpp"
#include "pelorin/core/rlwe/keygen.hpp"
#include "pelorin/core/rlwe/encryptor_test_util.hpp"

namespace pelorin::core::rlwe {
namespace {

using testutil::ConstantEntropy;
using testutil::MakeParams;

// Several rounds per copy, so that state carried from one call to the next on the same copy is
// compared too.
constexpr int kRounds = 4;

// Runs f(0) and f(1) on two threads released together.
void RunTogether(const std::function<void(int)>& f) {
  // Each thread blocks in arrive_and_wait until both have arrived, so f(0) and f(1) start
  // together.
  std::latch start(2);
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; ++t) {
    // t is captured by value because the loop variable changes. start and f are captured by
    // reference, which works because both threads are joined before the function returns.
    ts.emplace_back([&, t] {
      start.arrive_and_wait();
      f(t);
    });
  }
  for (auto& th : ts) th.join();
}

// Members initialise in declaration order: params, then kg, sk and pk, each built from the one
// before. Reordering them would read members that are not yet built.
struct Fixture {
  Parameters params = MakeParams(5, {50, 40, 40}, {55, 55});
  KeyGenerator kg = std::move(detail::NewKeyGeneratorFromEntropy(params, ConstantEntropy(1))).Value();
  // Keys are held as shared pointers to const, the form WithKey takes below.
  std::shared_ptr<const SecretKey> sk = std::make_shared<const SecretKey>(kg.GenSecretKeyNew().Value());
  std::shared_ptr<const PublicKey> pk = std::make_shared<const PublicKey>(kg.GenPublicKeyNew(*sk));

  // Word k of every row is (7k + seed) mod 1000, for example seed 3 and k = 2 give 17.
  Plaintext Message(int seed) const {
    Plaintext pt = NewPlaintext(params, params.MaxLevel());
    for (int i = 0; i <= params.MaxLevel(); ++i)
      for (size_t k = 0; k < pt.Value->Row(i).size(); ++k) pt.Value->Row(i)[k] = (k * 7 + static_cast<size_t>(seed)) % 1000;
    return pt;
  }
};

TEST(Threads, EncryptorCopiesEncryptAtOnce) {
  Fixture f;
  // Copies key their streams from the source the original was made with, so
  // a constant source makes every copy's draws reproducible.
  Encryptor base = std::move(detail::NewEncryptorFromEntropy(f.params, ConstantEntropy(9))).Value();
  // One copy with the secret key made by ShallowCopy, and one with the public key. It is called
  // twice so that the concurrent and the sequential runs start from equal state.
  auto makeCopies = [&] {
    std::vector<Encryptor> c;
    c.push_back(std::move(base.WithKey(f.sk)).Value().ShallowCopy());
    c.push_back(std::move(base.WithKey(f.pk)).Value());
    return c;
  };
  const Plaintext pt = f.Message(3);
  // Copy t writes to out[t]. An ASSERT inside this lambda returns only from the lambda, not from
  // the test.
  auto run = [&](std::vector<Encryptor>& copies, std::vector<std::vector<Ciphertext>>& out, int t) {
    for (int r = 0; r < kRounds; ++r) {
      Ciphertext ct = NewCiphertext(f.params, 1, f.params.MaxLevel());
      ASSERT_FALSE(copies[static_cast<size_t>(t)].Encrypt(pt, ct));
      out[static_cast<size_t>(t)].push_back(std::move(ct));
    }
  };
  std::vector<Encryptor> together = makeCopies(), alone = makeCopies();
  std::vector<std::vector<Ciphertext>> got(2), want(2);
  RunTogether([&](int t) { run(together, got, t); });
  // The reference runs the second set of copies one after the other. Equal results round by round
  // mean the outputs do not depend on the copies running at once.
  for (int t = 0; t < 2; ++t) run(alone, want, t);
  for (size_t t = 0; t < 2; ++t)
    for (size_t r = 0; r < kRounds; ++r) EXPECT_TRUE(got[t][r].Equal(want[t][r])) << t << " " << r;

  // Copies with seeded uniform polynomials.
  auto seeded = [&] {
    std::vector<Encryptor> c;
    for (int t = 0; t < 2; ++t) {
      // Each copy's key is 64 bytes of t + 1, so the two copies get different keyed generators.
      // Calling seeded twice gives the same pair again for the reference run.
      std::vector<uint8_t> key(64, static_cast<uint8_t>(t + 1));
      c.push_back(std::move(base.WithKey(f.sk)).Value().WithPRNG(
          std::make_shared<utils::sampling::KeyedPRNG>(std::move(utils::sampling::NewKeyedPRNG(key)).Value())));
    }
    return c;
  };
  std::vector<Encryptor> s1 = seeded(), s2 = seeded();
  std::vector<std::vector<Ciphertext>> got2(2), want2(2);
  RunTogether([&](int t) { run(s1, got2, t); });
  for (int t = 0; t < 2; ++t) run(s2, want2, t);
  for (size_t t = 0; t < 2; ++t)
    for (size_t r = 0; r < kRounds; ++r) EXPECT_TRUE(got2[t][r].Equal(want2[t][r])) << t << " " << r;
}

TEST(Threads, EvaluatorCopiesSwitchKeysAtOnce) {
  Fixture f;
  // The Galois element for a rotation by 1, the only one keyed below.
  const uint64_t g = f.params.GaloisElement(1);
  auto set = std::make_shared<MemEvaluationKeySet>();
  set->RelinearizationKey = std::make_shared<RelinearizationKey>(f.kg.GenRelinearizationKeyNew(*f.sk));
  set->GaloisKeys = std::make_shared<GaloisKeyMap>();
  // Every generated key is stored under g.
  for (auto& gk : f.kg.GenGaloisKeysNew(std::vector<uint64_t>{g}, *f.sk)) set->GaloisKeys->emplace(g, std::move(gk));
  Evaluator ev = NewEvaluator(f.params, set);

  Encryptor enc = std::move(detail::NewEncryptorFromEntropy(f.params, ConstantEntropy(4))).Value();
  enc = std::move(enc.WithKey(f.sk)).Value();
  std::vector<Ciphertext> in;
  for (int t = 0; t < 2; ++t) {
    Ciphertext ct = std::move(enc.EncryptNew(f.Message(t))).Value();
    Ciphertext ct2 = NewCiphertext(f.params, 2, f.params.MaxLevel());
    ct2.Value[0]->Copy(*ct.Value[0]);
    ct2.Value[1]->Copy(*ct.Value[1]);
    ct2.Value[2]->Copy(*ct.Value[1]);  // any degree-2 ciphertext will do
    *ct2.MetaData = *ct.MetaData;
    in.push_back(std::move(ct2));
  }
  // Relinearization then an automorphism, per thread.
  auto work = [&](Evaluator& e, int t, std::vector<Ciphertext>& out) {
    for (int r = 0; r < kRounds; ++r) {
      Ciphertext relin = NewCiphertext(f.params, 1, f.params.MaxLevel());
      ASSERT_FALSE(e.Relinearize(in[static_cast<size_t>(t)], relin));
      Ciphertext rot = NewCiphertext(f.params, 1, f.params.MaxLevel());
      ASSERT_FALSE(e.Automorphism(relin, g, rot));
      out.push_back(std::move(rot));
    }
  };
  std::vector<Evaluator> copies;
  copies.push_back(ev.ShallowCopy());
  // One copy by ShallowCopy, the other by WithKey with the same key set; ev itself then gives the
  // sequential reference.
  copies.push_back(ev.WithKey(set));
  std::vector<std::vector<Ciphertext>> got(2), want(2);
  RunTogether([&](int t) { work(copies[static_cast<size_t>(t)], t, got[static_cast<size_t>(t)]); });
  for (int t = 0; t < 2; ++t) work(ev, t, want[static_cast<size_t>(t)]);
  for (size_t t = 0; t < 2; ++t)
    for (size_t r = 0; r < kRounds; ++r) EXPECT_TRUE(got[t][r].Equal(want[t][r])) << t << " " << r;
}

TEST(Threads, DecryptorCopiesDecryptAtOnce) {
  Fixture f;
  Encryptor enc = std::move(detail::NewEncryptorFromEntropy(f.params, ConstantEntropy(5))).Value();
  enc = std::move(enc.WithKey(f.pk)).Value();
  std::vector<Ciphertext> in;
  for (int t = 0; t < 2; ++t) {
    Ciphertext ct = std::move(enc.EncryptNew(f.Message(t))).Value();
    ct.MetaData->IsNTT = false;  // the coefficient domain goes through the decryptor's scratch
    in.push_back(std::move(ct));
  }
  // Two copies decrypt together; the original then decrypts the same inputs one at a time as the
  // reference.
  Decryptor dec = std::move(NewDecryptor(f.params, f.sk)).Value();
  std::vector<Decryptor> copies;
  copies.push_back(dec.ShallowCopy());
  copies.push_back(std::move(dec.WithKey(f.sk)).Value());
  auto work = [&](Decryptor& d, int t, std::vector<Plaintext>& out) {
    for (int r = 0; r < kRounds; ++r) out.push_back(std::move(d.DecryptNew(in[static_cast<size_t>(t)])).Value());
  };
  std::vector<std::vector<Plaintext>> got(2), want(2);
  RunTogether([&](int t) { work(copies[static_cast<size_t>(t)], t, got[static_cast<size_t>(t)]); });
  for (int t = 0; t < 2; ++t) work(dec, t, want[static_cast<size_t>(t)]);
  for (size_t t = 0; t < 2; ++t)
    for (size_t r = 0; r < kRounds; ++r) EXPECT_TRUE(got[t][r].Value->Equal(*want[t][r].Value)) << t << " " << r;
}

}  // namespace
}  // namespace pelorin::core::rlwe
