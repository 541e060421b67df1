/* A C host of libmorvel: loads the library with dlopen, as a foreign-function
 * host does, and runs the scenarios of the frame exports. Built in both
 * flavours; in the 32-bit one it is how the library is exercised (a 64-bit
 * Python cannot load it). Besides the frame, it runs the main operator
 * scenario: parameters, operator, keys, numbers, sums, products, a
 * polynomial and a cipher table.
 *
 *   capi_host <path of libmorvel>
 */
#include <math.h>

#include "capi_common.h"

static void expect_error(const char* what, const char* want_prefix) {
  char e[512];
  last_error(e, sizeof e);
  CHECK(strncmp(e, want_prefix, strlen(want_prefix)) == 0, "%s: last error \"%s\", want \"%s...\"", what, e,
        want_prefix);
}

static void expect_text(const char* what, char* got, const char* want) {
  CHECK(got != NULL && strcmp(got, want) == 0, "%s gave \"%s\", want \"%s\"", what, got ? got : "<null>", want);
  free(got);
}

/* The retrieval scenario in both libraries: a context from base64url
 * metadata, equal evaluation keys, a query, and the registries apart.
 * operatorID is an operator's identifier. Returns the failures it logged. */
static int pir_scenario(void* lib, char* operatorID) {
  int logged = 0;
  id2_fn newContext = (id2_fn)must_sym(lib, "NewPIRContext");
  blockid_fn evk = (blockid_fn)must_sym(lib, "GetPIREvaluationKeyBytes");
  enc_fn query = (enc_fn)must_sym(lib, "EncryptPIRQuery");
  dec_fn decrypt = (dec_fn)must_sym(lib, "DecryptPIRResult");
  static const char params[] =
      "{\"LogN\":11,\"LogQ0\":32,\"LogQ1\":22,\"H\":120,\"ChunkSize\":8,\"DecompL\":8,\"DecompDK\":8,"
      "\"DecompExtract\":4,\"QuantizeAfterEvalc0\":true,\"QuantizeAfterEvalc1\":true,\"L\":4,\"D\":2,\"K\":1,"
      "\"ObjectSize\":2048,\"ValueNames\":[\"a\",\"b\"]}";
  /* The index key of the empty text: the first 8 bytes of its BLAKE3 hash. */
  static const unsigned char index[] = {0xaf, 0x13, 0x49, 0xb9, 0xf5, 0xf9, 0xa1, 0xa6};
  char* b64params = EncodeBase64Url((void*)params, sizeof params - 1);
  char* b64index = EncodeBase64Url((void*)index, sizeof index);
  char* ctx = newContext(b64params, b64index);
  free(b64params);
  free(b64index);
  CHECK(ctx != NULL, "NewPIRContext");
  if (ctx == NULL) return logged;
  void* k1 = evk(ctx);
  void* k2 = evk(ctx);
  CHECK(k1 != NULL && k2 != NULL && block_size(k1) > 0 && block_size(k1) == block_size(k2) &&
            memcmp(k1, k2, 8 + (size_t)block_size(k1)) == 0,
        "equal evaluation keys");
  free(k1);
  free(k2);
  void* q = query(ctx, "");
  CHECK(q != NULL && block_size(q) > 64, "EncryptPIRQuery");
  free(q);
  CHECK(query(ctx, "dave") == NULL, "absent key");
  expect_error("absent key", "generating the query: query was not found in index");
  ++logged;
  CHECK(query(operatorID, "") == NULL, "operator identifier");
  expect_error("operator identifier", "getting the pir context: PIRContext with id ");
  ++logged;
  static const unsigned char cut[] = {9, 0, 0, 0};
  CHECK(decrypt(ctx, (void*)cut, sizeof cut) == NULL, "short result");
  expect_error("short result", "unmarshaling encrypted PIR results: ");
  ++logged;
  free(ctx);
  return logged;
}

/* The operator scenario; returns the number of failures it logged. */
static int operator_scenario(void* lib) {
  int logged = 0;
  /* The 32-bit library names three exports and the operator differently. */
  const int heFloat = dlsym(lib, "NewPolynomialHEFloatParams") != NULL;
  CHECK(heFloat == (dlsym(lib, "NewPolynomialCkksParams") == NULL), "exactly one spelling is exported");
  cstring_fn newParams = (cstring_fn)must_sym(lib, heFloat ? "NewPolynomialHEFloatParams" : "NewPolynomialCkksParams");
  id_fn newOperator =
      (id_fn)must_sym(lib, heFloat ? "NewHEFloatOperatorFromB64Parameters" : "NewCkksOperatorFromB64Parameters");
  id_fn genKeyPair = (id_fn)must_sym(lib, "GenKeyPair");
  id_fn genRelin = (id_fn)must_sym(lib, "GenRelinearizationKey");
  id_fn genEvaluator = (id_fn)must_sym(lib, "GenerateEvaluator");
  id_fn instantiate = (id_fn)must_sym(lib, "InstantiateScheme");
  id_fn getSecretKey = (id_fn)must_sym(lib, "GetSecretKeyB64");
  enc_fn encryptNumber = (enc_fn)must_sym(lib, "EncryptNumber");
  dec_fn decryptNumber = (dec_fn)must_sym(lib, "DecryptNumber");
  enc_fn encryptMatrix = (enc_fn)must_sym(lib, "EncryptFloatMatrix");
  dectable_fn decryptTable = (dectable_fn)must_sym(lib, "DecryptCipherTable");
  binop_fn add = (binop_fn)must_sym(lib, "Add");
  binop_fn multiply = (binop_fn)must_sym(lib, "Multiply");
  poly_fn polynomial = (poly_fn)must_sym(lib, "PolynomialEvaluation");

  /* The fixed parameter set is base64url JSON. */
  char* fixed = newParams();
  CHECK(fixed != NULL, "fixed parameters");
  if (fixed != NULL) {
    size_t n = DecodeBase64UrlSize(fixed);
    char* json = (char*)DecodeBase64Url(fixed);
    CHECK(json != NULL && n > 12 && memcmp(json, "{\"LogN\":14,", 11) == 0, "fixed parameters JSON");
    free(json);
    free(fixed);
  }

  /* Small parameters keep the scenario quick under emulation. */
  static const char small[] = "{\"LogN\":10,\"LogQ\":[55,45,45,45],\"LogP\":[61],\"LogDefaultScale\":45}";
  char* b64 = EncodeBase64Url((void*)small, sizeof small - 1);
  char* id = newOperator(b64);
  free(b64);
  CHECK(id != NULL && strlen(id) == 36, "operator identifier");
  if (id == NULL) return logged;

  CHECK(genKeyPair("nope") == NULL, "unknown identifier");
  expect_error("unknown identifier", heFloat ? "HEFloatOperator with id nope does not exist"
                                             : "CkksOperator with id nope does not exist");
  ++logged;
  CHECK(genEvaluator(id) == NULL, "evaluator without a relinearization key");
  expect_error("evaluator", "relinearization key must be loaded");
  ++logged;
  expect_text("GenKeyPair", genKeyPair(id), "Key pair successfully generated");
  char* sk1 = getSecretKey(id);
  char* sk2 = getSecretKey(id);
  CHECK(sk1 != NULL && sk2 != NULL && strcmp(sk1, sk2) == 0, "the secret key stays");
  free(sk1);
  free(sk2);
  expect_text("GenRelinearizationKey", genRelin(id), "RelinearizationKey successfully generated");
  expect_text("InstantiateScheme", instantiate(id), "Scheme successfully instantiated");

  /* Numbers: encrypted, the length prefix stripped, decrypted. */
  static const struct {
    const char* text;
    int64_t want;
  } numbers[] = {{"0", 0}, {"42", 42}, {"+12", 12}, {"-5", -5}, {"2147483647", 2147483647}};
  for (size_t k = 0; k < sizeof numbers / sizeof numbers[0]; ++k) {
    void* ct = encryptNumber(id, (char*)numbers[k].text);
    CHECK(ct != NULL, "EncryptNumber(%s)", numbers[k].text);
    if (ct == NULL) continue;
    void* raw = decryptNumber(id, (char*)ct + 8, (size_t)block_size(ct));
    CHECK(raw != NULL && raw_number(raw) == numbers[k].want, "DecryptNumber(%s) gave %lld", numbers[k].text,
          raw ? (long long)raw_number(raw) : -1LL);
    free(raw);
    free(ct);
  }
  /* 2^31: past the 32-bit parser, read by the 64-bit one. */
  void* big = encryptNumber(id, "2147483648");
  if (heFloat) {
    CHECK(big == NULL, "2^31 in the 32-bit library");
    expect_error("2^31", "error during conversion: strconv.Atoi: parsing \"2147483648\": value out of range");
    ++logged;
  } else {
    void* raw = big ? decryptNumber(id, (char*)big + 8, (size_t)block_size(big)) : NULL;
    CHECK(raw != NULL && raw_number(raw) == 2147483648LL, "2^31 in the main library");
    free(raw);
  }
  free(big);
  CHECK(decryptNumber(id, NULL, 5) == NULL, "null buffer");
  expect_error("null buffer", "no bytes passed");
  ++logged;

  /* Sum, product and 1 + 2x + 3x^2 of encryptions of 2 and 3. */
  void* two = encryptNumber(id, "2");
  void* three = encryptNumber(id, "3");
  CHECK(two != NULL && three != NULL, "operands");
  if (two != NULL && three != NULL) {
    size_t n2 = (size_t)block_size(two), n3 = (size_t)block_size(three);
    void* results[3] = {add(id, (char*)two + 8, (char*)three + 8, n2, n3),
                        multiply(id, (char*)two + 8, (char*)three + 8, n2, n3),
                        polynomial(id, "1,2,3", 5, (char*)two + 8, n2)};
    const int64_t want[3] = {5, 6, 17};
    for (int k = 0; k < 3; ++k) {
      void* raw = results[k] ? decryptNumber(id, (char*)results[k] + 8, (size_t)block_size(results[k])) : NULL;
      CHECK(raw != NULL && raw_number(raw) == want[k], "operation %d gave %lld, want %lld", k,
            raw ? (long long)raw_number(raw) : -1LL, (long long)want[k]);
      free(raw);
      free(results[k]);
    }
  }
  free(two);
  free(three);

  /* A cipher table of two rows and back. */
  void* table = encryptMatrix(id, "a,b\n1.5,-2\n0.25\n");
  CHECK(table != NULL, "EncryptFloatMatrix");
  if (table != NULL) {
    char* csv = decryptTable(id, (char*)table + 8, (size_t)block_size(table));
    CHECK(csv != NULL, "DecryptCipherTable");
    if (csv != NULL) {
      char* end = csv;
      double v[3];
      int ok = 1;
      for (int k = 0; k < 3 && ok; ++k) {
        v[k] = strtod(end, &end);
        const char sep = k == 0 ? ',' : k == 1 ? '\n' : '\0';
        ok = *end == sep;
        if (*end != '\0') ++end;
      }
      CHECK(ok && fabs(v[0] - 1.5) < 1e-6 && fabs(v[1] + 2) < 1e-6 && fabs(v[2] - 0.25) < 1e-6,
            "decrypted table \"%s\"", csv);
      free(csv);
    }
    free(table);
  }

  /* Prediction in both libraries; statistics only in the main one. */
  cstring_fn testParams = (cstring_fn)must_sym(lib, "NewTestPredictionParams");
  dec_fn decryptPrediction = (dec_fn)must_sym(lib, "DecryptPredictionResult");
  char* pred = testParams();
  CHECK(pred != NULL, "NewTestPredictionParams");
  if (pred != NULL) {
    char* json = (char*)DecodeBase64Url(pred);
    CHECK(json != NULL && memcmp(json, "{\"LogN\":12,", 11) == 0, "prediction parameters JSON");
    free(json);
    free(pred);
  }
  static const unsigned char noPredictions[16] = {0};
  void* csvBlock = decryptPrediction(id, (void*)noPredictions, sizeof noPredictions);
  CHECK(csvBlock != NULL && block_size(csvBlock) == 0, "a record without predictions gives an empty block");
  free(csvBlock);
  void* stats = dlsym(lib, "DecryptStatistics");
  if (heFloat) {
    CHECK(stats == NULL, "no DecryptStatistics in the 32-bit library");
  } else {
    static const unsigned char emptyList[] = {0x80};
    char* out = stats ? ((dectable_fn)stats)(id, (void*)emptyList, 1) : NULL;
    CHECK(out != NULL && strcmp(out, "[]") == 0, "DecryptStatistics of the empty list");
    free(out);
  }
  logged += pir_scenario(lib, id);
  free(id);
  return logged;
}

static void encode_case(const unsigned char* in, size_t n, const char* want) {
  char* got = EncodeBase64Url((void*)in, n);
  CHECK(got != NULL && strcmp(got, want) == 0, "EncodeBase64Url gave \"%s\", want \"%s\"", got ? got : "<null>", want);
  free(got);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: capi_host <libmorvel>\n");
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "capi_host: %s\n", dlerror());
    return 2;
  }
  bind_frame(lib);

  /* The log goes to standard output: catch it in a file. */
  log_capture log;
  if (capture_log(&log) != 0) return 2;

  /* A fresh process has no last error; two calls give two blocks. */
  char* e1 = GetLastGoError();
  char* e2 = GetLastGoError();
  CHECK(e1 != NULL && e2 != NULL && e1 != e2 && e1[0] == '\0' && e2[0] == '\0', "fresh last error");
  free(e1);
  free(e2);

  /* Encoding: the URL alphabet with padding; an empty buffer gives "". */
  static const unsigned char fbff[] = {0xfb, 0xff}, abc[] = {'a', 'b', 'c'};
  encode_case(fbff, 2, "-_8=");
  encode_case(abc, 3, "YWJj");
  encode_case(abc, 1, "YQ==");
  encode_case(abc, 0, "");

  /* Failures: each one logs one line and sets the last error. */
  int logged = 0;
  CHECK(EncodeBase64Url(NULL, 0) == NULL, "null pointer, size 0");
  expect_error("null pointer", "no bytes passed");
  ++logged;
  CHECK(EncodeBase64Url(NULL, 4) == NULL, "null pointer, size 4");
  expect_error("null pointer", "no bytes passed");
  ++logged;
  /* Sizes of 2^31 or more are refused, never cut to fewer bits; the small
   * buffer behind the pointer must not be read. */
  CHECK(EncodeBase64Url((void*)abc, (size_t)1 << 31) == NULL, "size 2^31");
  expect_error("size 2^31", "buffer of 2147483648 bytes refused");
  ++logged;
  CHECK(EncodeBase64Url((void*)abc, (size_t)-1) == NULL, "size max");
  expect_error("size max", "buffer of ");
  ++logged;
#if SIZE_MAX > 0xffffffffu
  /* Its low 32 bits say 3: a truncating reader would encode "abc". */
  CHECK(EncodeBase64Url((void*)abc, ((size_t)1 << 32) + 3) == NULL, "size 2^32 + 3");
  expect_error("size 2^32 + 3", "buffer of 4294967299 bytes refused");
  ++logged;
#endif

  /* Decoding. */
  void* raw = DecodeBase64Url("-_8=");
  CHECK(raw != NULL && memcmp(raw, fbff, 2) == 0, "DecodeBase64Url(-_8=)");
  free(raw);
  CHECK(DecodeBase64UrlSize("-_8=") == 2, "DecodeBase64UrlSize(-_8=)");
  CHECK(DecodeBase64UrlSize("YQ==") == 1, "DecodeBase64UrlSize(YQ==)");
  CHECK(DecodeBase64UrlSize("YW\r\nJj") == 3, "line breaks are skipped");

  CHECK(DecodeBase64Url("YQ") == NULL, "missing padding");
  expect_error("missing padding", "illegal base64 data at input byte 0");
  ++logged;
  CHECK(DecodeBase64UrlSize("YW+j") == 0, "standard alphabet");
  expect_error("standard alphabet", "illegal base64 data at input byte 2");
  ++logged;

  /* An empty text: an empty non-null block and a count of 0 that leaves the
   * last error alone; successes keep the last failure's message. */
  raw = DecodeBase64Url("");
  CHECK(raw != NULL, "empty text gives a block");
  free(raw);
  raw = DecodeBase64Url(NULL);
  CHECK(raw != NULL, "null text gives a block");
  free(raw);
  CHECK(DecodeBase64UrlSize("") == 0 && DecodeBase64UrlSize(NULL) == 0, "empty count");
  expect_error("after successes", "illegal base64 data at input byte 2");

  logged += operator_scenario(lib);

  /* The log: one line per failure, each "[VarnexMorvel] Error: ...". */
  check_log(&log, logged);

  if (failed_checks() != 0) {
    fprintf(stderr, "capi_host: %d checks failed\n", failed_checks());
    return 1;
  }
  printf("capi_host: all checks passed (%zu-bit size_t)\n", sizeof(size_t) * 8);
  return 0;
}
