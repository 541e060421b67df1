/*
 * The C interface of the morvel client library.
 *
 * Results. Every function but DecodeBase64UrlSize (which returns a count)
 * returns a new block on the C heap, made by malloc, that the caller owns
 * and releases once with free(). Each declaration below names its kind:
 *   C string       NUL-terminated text;
 *   block          a length-prefixed block: an 8-byte little-endian byte
 *                  count n, then n bytes. A block handed back to another
 *                  function goes without its 8-byte prefix;
 *   raw block      the bytes alone; the caller learns their number elsewhere.
 * The free() to call is the one the process resolves the symbol to (the
 * host's own free, or dlsym(RTLD_DEFAULT, "free")): when an allocator is
 * interposed, a sanitizer runtime or a memory profiler preloaded, the
 * library's malloc is that allocator's, and the free of a libc opened by
 * name (dlopen("libc.so.6")) would hand it a pointer that libc never gave
 * out and abort the process. In Python: ctypes.CDLL(None).free.
 * An empty result is a valid non-null pointer. A null pointer means
 * failure and nothing else; the failure's message is then returned by
 * GetLastGoError on the calling thread and written to standard output as
 * one line "[VarnexMorvel] Error: <message>". Memory that runs out inside
 * an export fails it with "out of memory" (or "out of memory: cannot
 * allocate a result of <n> bytes"); the host goes on. So does a thread
 * whose first call comes while the heap cannot serve 64 KiB: the library
 * then makes none of the thread's own state (which the C library could not
 * make without ending the process), the call fails with "out of memory",
 * and the thread's calls work again once memory is back.
 * A message quotes at most 200 bytes of a value it was given (an
 * identifier, a ring or distribution type, a number's text, the token of a
 * JSON syntax error): the first 200 bytes, then "... (<size> bytes in
 * all)".
 *
 * The log. A log line may carry parameters (an epsilon, the bounds and the
 * quantile count sent with a statistic), identifiers (operator and PIR
 * context ids, statistic names), and where an input is wrong and its shape
 * (row, column, value index, number of values or rows, byte offset). It
 * never carries private data: table cells and CSV cell texts (and the values
 * cells become once standardised), number arguments and polynomial
 * coefficients (and the constants made of them), decrypted values, and the
 * counts, sums and values given to a post-processing function (they are
 * decrypted results). A message that quotes such data is logged naming its
 * place without it, e.g.
 *   "the CSV cell at row 2, column 1 is not a number (invalid syntax); its
 *    text is not logged"
 *   "encrypting dataset: non-finite value at row 2, column 3; it is not
 *    logged"
 *   "statistic 0: the mean is not a number; its count is not logged"
 *   "group 1: value 3 is not a finite number; it is not logged"
 * and GetLastGoError gives the message whole (it reaches only the caller).
 *
 * Inputs: a null C string reads as the empty text. Byte buffers come with
 * their size and must be shorter than 2^31 bytes (larger sizes are refused);
 * a size of 0 reads as empty input whatever the pointer, a null pointer
 * with a non-zero size fails with "no bytes passed". The library copies its
 * inputs and keeps no pointer to them.
 *
 * The functions may be called from several threads. Those that use
 * operators or PIR contexts are serialised by one lock inside the library;
 * the others (base64url, the last error, the fixed parameter sets,
 * post-processing) run beside them. The last error is kept per thread: a
 * thread reads back its own last failure, never another thread's.
 */
#ifndef MORVEL_H
#define MORVEL_H

#include <stddef.h>

#if defined(__GNUC__)
#define MORVEL_API __attribute__((visibility("default")))
#else
#define MORVEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* C string: the message of the calling thread's last failure ("" before
 * its first one). A success never clears it, nor does another thread's
 * failure; the call itself never fails, except for want of memory. A
 * failure for which the heap could not even hold the thread's record of it
 * (some hundred bytes) reads as "out of memory". Null where the heap cannot
 * serve the result's block (the message's length and one byte); on a thread
 * that could make its own state, that failure then becomes the last error
 * ("out of memory", or "out of memory: cannot allocate a result of <n>
 * bytes"); on one that could not, the message is kept. */
MORVEL_API char* GetLastGoError(void);

/* C string: the base64url text (URL-safe alphabet, "=" padding) of size
 * bytes.
 * A null bytes pointer fails with "no bytes passed", whatever the size;
 * a size of 0 with a valid pointer gives "". */
MORVEL_API char* EncodeBase64Url(void* bytes, size_t size);

/* Raw block: the bytes of a base64url text (no length prefix); learn
 * their number from DecodeBase64UrlSize. Line breaks (CR, LF) are skipped;
 * missing padding or a character outside the alphabet fails with a message
 * naming the offset of the first bad byte. A null or empty text gives an
 * empty (non-null) block. */
MORVEL_API void* DecodeBase64Url(char* base64data);

/* Count (nothing to free): the number of bytes the text decodes to; 0 with
 * the last error set when it does not decode. A null or empty text gives 0
 * WITHOUT touching the last error, and so does a text of line breaks alone
 * (CR and LF are skipped, so "\r\n" decodes to no bytes). A 0 therefore
 * tells neither failure nor an empty decoding, and the last error may hold
 * an older failure: call DecodeBase64Url, which returns a non-null (empty)
 * block for a valid empty decoding and null for a text that does not
 * decode. */
MORVEL_API size_t DecodeBase64UrlSize(char* base64data);

/* ---- post-processing of released statistics (absent from the 32-bit
 * library). Plain text in, plain text out; no registry, no keys.
 * The CSV texts are read as EncryptFloatMatrix reads its text (without the
 * header where none is said): past the header, a field with a stray quote
 * ends its record with no error, the fields before it kept ("1,2\"3,4"
 * gives the row [1]); a stray quote in the header line fails with "can't
 * read first line".
 * The values given and the results are decrypted data: a failure's log
 * line names a value by its place, never by its value (see the log, above).
 * ---- */

/* C string: the survival table (CSV, first line a header; per row the pairs
 * of at-risk and event counts per time point) with its counts denoised:
 * non-negative integers whose sums stay close to the noisy totals. */
MORVEL_API char* PostProcessSurvivalDP(char* survivalCsv);

/* C string: per survival group two CSV rows: the lower, then the upper
 * bounds of the 95% Monte-Carlo interval of its Kaplan-Meier curve under
 * Laplace noise of scale 1/epsilon. epsilon is decimal text read as it
 * stands (no trimming) and must be a positive finite number. Fresh
 * randomness on every call. */
MORVEL_API char* KaplanMeierConfidenceInterval(char* survivalCsv, char* epsilon);

/* C string: one CSV row of (count, sum, sum of squares) triples, no
 * header ->
 * JSON array of {"mean":..,"variance":..}; non-finite results fail. A row
 * that is not whole triples fails with "number of values must be a
 * multiple of 3 (got <count>)", here and in StatisticsConfidenceInterval
 * (a row cut short by a stray quote too, when it leaves such a count). */
MORVEL_API char* PostProcessStatistics(char* statisticsCsv);

/* C string: the 95% Monte-Carlo intervals of every mean and variance of the
 * row under the noise W * L (noiseMatrixCsv: row i holds the weights of
 * independent unit Laplace variables in the noise of value i): one CSV row
 * "lower,upper" per mean and variance, in the order mean 0, variance 0,
 * mean 1, ... The noise matrix is read only after the statistics row. A row
 * that is not whole triples fails as in PostProcessStatistics, and so does a
 * figure that is not finite, where an interval reaches it ("statistic 0: the
 * interval of the variance is infinite (count 100)" for the row
 * 100,9.6e+154,1.5360000000000001e+308, whose squared sum overflows). */
MORVEL_API char* StatisticsConfidenceInterval(char* statisticsCsv, char* noiseMatrixCsv);
/* ---- Parameters, operators and keys ----------------------------------
 * An operator is addressed by the identifier (a 36-character UUID text)
 * that its constructor returns; an unknown identifier fails with
 * "CkksOperator with id <id> does not exist" ("HEFloatOperator ..." in the
 * 32-bit library). The 32-bit library names three of these functions
 * differently (NewPolynomialHEFloatParams, NewHEFloatOperatorFromB64Parameters,
 * NewHEFloatOperatorFromB64SchemeContext); each library exports only its own
 * names. */

/* C string: base64url of the JSON of the fixed CKKS parameter set (LogN 14,
 * LogQ [60, 45 x 6], LogP [61, 61], LogDefaultScale 45): the default set. */
MORVEL_API char* NewPolynomialCkksParams(void);
MORVEL_API char* NewPolynomialHEFloatParams(void);
/* C string: the identifier of a new operator, without keys, for base64url
 * CKKS parameter JSON. Refused, as by every reader of parameter text (the
 * scheme contexts, the CKKS and prediction parameters of the model frame of
 * EncryptPredictionDataset, and the PIR parameters of NewPIRContext too): text
 * whose arrays and objects nest deeper than 64 levels ("json: the text nests
 * deeper than 64 levels"; an unknown member is skipped unstored, whatever
 * it holds), and an Xs or Xe that cannot draw in bounded time
 * or draws only 0 or never 0, the error naming the member: a ternary P of
 * 1 or more ("... cannot draw: P must be below 1 (the sampler draws 0 with
 * probability 1 - P)"), or of 2^-54 or less (1 - P rounds to 1), a
 * discrete Gaussian whose Bound keeps fewer than 1/16 of its normal draws
 * (a Bound below about 0.078 Sigma), or whose Bound or 14.114 Sigma is below
 * 0.5; and an Xs or Xe that draws fewer than
 * min(N / 4, 64) non-zero coefficients per polynomial on average ("secret
 * distribution Xs {"Type":"Ternary","H":2} draws too few non-zero
 * coefficients: 2 per polynomial on average at N = 4096, below the 64 that a
 * secret or the noise of an encryption needs (N / 4, at most 64)"): a weight
 * H below that, a density P with N * P below it, a Gaussian whose samples
 * round to 0 too often (Sigma 0.1 with Bound 0.6, any Bound of 0.5). Kept:
 * the defaults (also at LogN 4), ternary P 1/2, weights of 64 and more,
 * Gaussians of Sigma 1 and more within 6 Sigma. */
MORVEL_API char* NewCkksOperatorFromB64Parameters(char* b64params);
MORVEL_API char* NewHEFloatOperatorFromB64Parameters(char* b64params);
/* C string: the identifier of a new operator for a base64url scheme context
 * (first byte the scheme type; CKKS only). Its parameter text is refused as
 * in NewCkksOperatorFromB64Parameters. */
MORVEL_API char* NewCkksOperatorFromB64SchemeContext(char* b64Context);
MORVEL_API char* NewHEFloatOperatorFromB64SchemeContext(char* b64Context);
/* C string "Key pair successfully generated": a new secret key and its
 * public key; relinearization keys are dropped. Encryptor, decryptor and
 * evaluator keep their old keys until generated again: EncryptNumber keeps
 * the encryptor until GenerateEncryptor or InstantiateScheme, DecryptNumber
 * and DecryptPredictionResult the decryptor until GenerateDecryptor or
 * InstantiateScheme (so a prediction data set encrypted under the new pair
 * decrypts to garbage, with no error, until then), while EncryptFloatMatrix,
 * DecryptCipherTable, EncryptPredictionDataset, DecryptStatistics and the
 * key exports use the current keys at once. The evaluator keeps the old
 * relinearization key, with which PolynomialEvaluation of degree 2 and more
 * (and of degree 1 at a product: "0,1" relinearizes it) relinearizes:
 * InstantiateScheme and GenerateEvaluator fail with "relinearization key
 * must be loaded" until GenRelinearizationKey (a failed InstantiateScheme
 * renews neither encryptor nor decryptor), and until then those
 * polynomials of a number encrypted under the new pair come back wrong,
 * with or without an error. Multiply and Add use no key (Multiply returns
 * the product unrelinearized): products and sums under the new pair come
 * back right, and neither needs GenerateEvaluator or a relinearization key
 * (1234 x -56 gives -69104 on an operator that never made either).
 * GenKeyPair, GenRelinearizationKey, InstantiateScheme renews all of it.
 * A secret key that comes out all zero (every coefficient 0 modulo its
 * prime, as ternary P 1/4 at N = 16 draws once in a hundred keys) is an
 * error ("cannot GenSecretKey: every coefficient the secret distribution
 * drew is 0, ..."), here and in every
 * export that makes a secret key (GetSecretKeyB64, GetPublicKeyB64,
 * GenRelinearizationKey, GetRelinearizationKeyBytes, GenerateEncryptor,
 * EncryptFloatMatrix); the operator then keeps the keys it had. */
MORVEL_API char* GenKeyPair(char* id);
/* C string: base64url of the secret key's byte form (made first when
 * absent). The caller owns the text: wipe it before freeing it. */
MORVEL_API char* GetSecretKeyB64(char* id);
/* C string: base64url of the public key's byte form (made first when
 * absent). */
MORVEL_API char* GetPublicKeyB64(char* id);
/* C string "RelinearizationKey successfully generated": a relinearization
 * key when there is none (an existing one stays). */
MORVEL_API char* GenRelinearizationKey(char* id);
/* Block: the relinearization key's byte form (made first when absent). */
MORVEL_API void* GetRelinearizationKeyBytes(char* id);
/* C strings "Evaluator successfully generated", "Encryptor ...",
 * "Decryptor ..." and "Scheme successfully instantiated": rebuild the
 * evaluator ("relinearization key must be loaded" without one), the
 * encryptor, the decryptor ("cannot GenDecryptor: secret-key is nil" without
 * a secret key), or all three in this order. */
MORVEL_API char* GenerateEvaluator(char* id);
MORVEL_API char* GenerateEncryptor(char* id);
MORVEL_API char* GenerateDecryptor(char* id);
MORVEL_API char* InstantiateScheme(char* id);

/* ---- Cipher tables and numbers -------------------------------------- */

/* Block: the cipher table of a CSV matrix (first line a header, skipped),
 * one cipher vector per row, under the public key (a key pair is made when
 * there is no public key).
 * CSV: "," between fields, fields trimmed of blanks, "\"" quoting with
 * "\"\"" for a quote inside, blank lines skipped; rows may differ in length.
 * A malformed record is used as the reader returns it, with no error: a
 * field holding a stray quote ends its record, the fields before it kept
 * and the rest of the line dropped. "h\n1,2\"3,4\n" encrypts the one row
 * [1] (the values 2 and 4 are lost); a quote opened and never closed drops
 * everything after it. A quote in a value is not an error here: check the
 * text before encrypting it when it may hold one. A stray quote in the
 * header line is: "can't read first line".
 * Size: every row takes at least one whole ciphertext, whatever its width. A
 * ciphertext holds N/2 values and takes about 16 * N * (number of Q moduli)
 * bytes: at the default set 8192 values in 1,835,422 bytes, so a row of w
 * values takes ceil(w / 8192) ciphertexts, and a table of r rows of at most
 * 8192 values is 8 + r * 1,835,464 bytes (a 300 x 4 CSV of 9 KB becomes
 * 551 MB). Put many values into each row rather than many rows (a tall,
 * narrow matrix transposed fills the ciphertexts), or use a smaller
 * parameter set when the party that reads the table accepts one.
 * A row whose values do not fit their level is refused, naming the row
 * (from 0) and its ciphertext (see EncryptNumber): at the default set a
 * value alone up to about 1e89, a row of 8192 equal values up to about
 * 1e85. */
MORVEL_API void* EncryptFloatMatrix(char* id, char* plaintext);
/* C string: the decrypted matrix of a cipher table's byte form (no length
 * prefix) as CSV text: "," inside a row, "\n" between rows, none after the
 * last. It uses the operator's current secret key, not the decryptor of
 * GenerateDecryptor: after a second GenKeyPair, the new one. A ciphertext in which not even 1 fits (see the homomorphic
 * operations) is refused, as in DecryptNumber (and in
 * DecryptPredictionResult and DecryptStatistics). */
MORVEL_API char* DecryptCipherTable(char* id, void* ciphertext, size_t textSize);
/* Block: the byte form of one ciphertext of a decimal integer ("+" or "-"
 * and digits only; 64 bits wide, 32 in the 32-bit library), with the
 * encryptor of GenerateEncryptor or InstantiateScheme.
 * Numbers are approximate: the value travels as a double and the scheme adds
 * a small error. At the default set a round trip is exact for magnitudes
 * below 2^50 (measured; some above come back off by one or more); larger
 * magnitudes come back rounded, with a relative error near 2^-50. A
 * Multiply product carries two errors: each factor's encryption error
 * (about 1e-11) times the other factor, up to about 2e-11 times the larger
 * factor, a new draw each run (1 x 2^40 came back off by up to 25, 1 x 2^49
 * by up to 8209); and the decoding's, the same every run, which brings the
 * product back 0 to about 5 units in the last place of its double larger in
 * magnitude (measured: at most 0.25 below 2^49, about 0.5 up to 2^50,
 * about 1 up to 2^51, 4 from 2^52 to 2^53, up to 3663 from 2^62; 2^30 x 2^30
 * comes back as 2^60 + 256). DecryptNumber rounds the product with both:
 * below 2^49 with a larger factor below 2^33 it is exact (600 of 600
 * random pairs); from 2^49 to 2^50 some products come back one too large
 * in magnitude ((2^31 + 1) x (2^19 - 1) 46 times of 60, 2^50 - 1 as
 * (2^25 + 1) x (2^25 - 1) never); from 2^50 on most do, and from 2^51 the
 * decoding alone is one or more for most (docs/limits.md, "Numbers").
 * With a parameter set whose default scale leaves no room for 1 at its top
 * level nothing is encrypted
 * ("cannot encrypt: at level 0 and scale 2^45 the ciphertext holds
 * magnitudes below about 2^-7, not even 1" for LogN 10, LogQ [30]), here
 * and in EncryptFloatMatrix.
 * Encrypting refuses what would not come back, here, in EncryptFloatMatrix
 * and in EncryptPredictionDataset, and what it takes comes back: a
 * ciphertext any of whose encoded coefficients lies outside +-Q_l / 2 of
 * its level less a margin for the noise the encryption adds, the largest it
 * can be whatever its draws (19 units under the secret key; under the
 * public key, as in EncryptFloatMatrix, N / 2 with P moduli, 2 * 19 * N + 19
 * without, for the default distributions on the standard ring; the rule
 * for others is in docs/limits.md: at LogN 10, LogQ [30], LogP [61], LogDefaultScale 20 a row of 512
 * equal values is taken up to 512.0034, a number up to +-262145), naming
 * the number, the table row and its ciphertext, or the data set's batch and
 * feature
 * ("cannot encrypt the number: cannot Embed: the values do not fit level 0:
 * at scale 2^47 their encoding has a coefficient outside +-Q/2 (about
 * +-2^39), where they would not come back" for 2 at LogN 10, LogQ [40],
 * LogDefaultScale 47, where 1 and -1 are encrypted; at 2^48 they are
 * refused too). Where the noise margin alone takes the whole of +-Q_l / 2
 * nothing is encrypted, 0 included, and the error says so ("cannot encrypt
 * the number: cannot Embed: the noise of the encryption leaves no room at
 * level 0: its bound (about 2^29.16) fills +-Q/2 (about +-2^29), where no
 * value, not even 0, would come back" at LogN 10, LogQ [30], LogDefaultScale
 * 20 with Xe Sigma 1e8, Bound 6e8; "encrypting: row 0, ciphertext 0: ..."
 * in EncryptFloatMatrix where its margin under the public key fills the
 * window too: there without LogP, while with LogP [61] it is about N / 2
 * and the table is encrypted).
 * A number whose round trip would leave the 64-bit range is refused too:
 * the double-precision encoding and decoding bring a number near 2^63 back
 * about 1.5 units in the last place of its double larger (about 1536 at
 * 2^63, where doubles lie 1024 apart), so numbers from 2^63 - 2560 on at
 * the default set (2^63 - 1535 on at LogN 10, LogQ [55, 45, 45, 45]) would
 * decrypt to 2^63 ("cannot encrypt the number: its round trip would leave
 * the 64-bit range (-9223372036854775808 to 9223372036854775807): the
 * number travels as a double, and at these parameters one this near the
 * end of the range decrypts beyond it"). Such a number is decoded at
 * encryption as DecryptNumber will decode it, its noise's reach added, and
 * refused exactly when that value is outside the range: every number that
 * comes back is taken (2^63 - 2561 and 2^63 - 1536 the largest in those two
 * sets), and every negative number, -2^63 included (it comes back). */
MORVEL_API void* EncryptNumber(char* id, char* number);
/* Raw block of 8 bytes: the decrypted value rounded to the nearest integer
 * (halves away from zero) as a 64-bit little-endian two's-complement
 * integer (negative values included), with the decryptor of
 * GenerateDecryptor or InstantiateScheme. A decrypted value outside the
 * signed 64-bit range (or not finite) is an error. A value that outgrew
 * what the ciphertext holds at its level cannot be detected: it wrapped
 * inside the ciphertext and decrypts to some other number, which is an
 * error only when it falls outside the 64-bit range (see
 * PolynomialEvaluation for the bound). A ciphertext in which not even 1
 * fits is refused ("cannot decrypt: at level 0 and scale 2^90 the
 * ciphertext holds magnitudes below about 2^-18, not even 1"), wherever it
 * came from. */
MORVEL_API void* DecryptNumber(char* id, void* ciphertext, size_t textSize);

/* ---- Homomorphic operations -------------------------------------------
 * Ciphertexts are byte forms without the length prefix. A ciphertext at
 * level l is held modulo Q_l = q0 * ... * q_l: with n slots (N/2 on a
 * standard ring, N on a conjugate-invariant one) at scale s it holds
 * magnitudes below Q_l * n / (2 * s), and larger ones wrap. That bound is
 * for one value alone: a ciphertext full of values holds about n times
 * less, down to Q_l / (2 * s) for one value repeated in every slot, and a
 * polynomial with a constant term fills every slot of a number (see
 * PolynomialEvaluation). Every
 * export that makes, takes or returns a ciphertext refuses one in which not
 * even 1 fits: from s = Q_l * n / 2 on, where the largest coefficients of a
 * lone 1 reach +-Q_l / 2 (it comes back as about 1 - 2/n there; with 512
 * slots or more, 0.965 at 1.0001 times that scale and 0.65 at 1.01, with
 * fewer slots less: 0.875 at 1.0001 with 16), past the little more where it
 * still comes back nearer 1 than 0 (about 2% with 8 slots or more). Between
 * Q_l and that scale only small magnitudes fit. The error names the
 * operation, the level, the scale and the bound ("cannot Add: at level 0
 * and scale 2^90 the sum holds magnitudes below about 2^-18, not even 1"). */

/* Block: the sum of two ciphertexts, at the lower level of the two and the
 * larger of their scales: a product (scale 2^90) added to an operand at
 * level 0 is refused. */
MORVEL_API void* Add(char* id, void* number1, void* number2, size_t number1Size, size_t number2Size);
/* Block: the product (three polynomials, neither relinearized nor
 * rescaled: it uses no key, see GenKeyPair) at the lower level l of its
 * operands, with the product of their scales (2^90 for two at the default
 * scale 2^45). It holds magnitudes below Q_l * N / (4 * scale),
 * Q_l = q0 * ... * q_l; beyond, it wraps and decrypts to a wrong number
 * without any error. A product in which not
 * even 1 fits is refused ("cannot Multiply: at level 0 and scale 2^90 the
 * product holds magnitudes below about 2^-18, not even 1").
 * At the default set that is every product with an operand at level 0 (a
 * PolynomialEvaluation of degree 32 to 63); at level 1 (degrees 16 to 31)
 * a product holds about 2^27 and a wrapped one decrypts to a wrong number
 * in range; at level 2 about 2^72, past which a wrapped product decrypts
 * to a wrong number in range (no error) or out of it (an error); from
 * level 3 up it leaves the 64-bit range (an error) before it can wrap. A
 * product cannot be multiplied again until it is relinearized ("cannot
 * Multiply: the first operand is a product of three polynomials, which must
 * first be relinearized (PolynomialEvaluation of \"0,1\" at it)"). */
MORVEL_API void* Multiply(char* id, void* number1, void* number2, size_t number1Size, size_t number2Size);
/* Block: the polynomial whose coefficients (constant term first) are one CSV
 * line, at the ciphertext, at the ciphertext's scale (2^90 for a product
 * or a polynomial of one; a polynomial that takes such a ciphertext down to
 * level 0 is refused). The line needs at least two coefficients: an empty
 * one fails with "cannot PolynomialEvaluation: the polynomial has no
 * coefficients", and degree 0 ("5") with "error during polynomial
 * evaluation: cannot Evaluate: a polynomial of degree 0 has no variable
 * part, the degree must be at least 1"; "c,0" applies the constant c
 * ("5,0" gives 5). Degree 2 and more, and degree 1 at a product, use the
 * relinearization key of the evaluator (GenerateEvaluator or
 * InstantiateScheme after GenRelinearizationKey; see GenKeyPair): with none
 * "0,0,1" fails with "... cannot MulRelin: Relinearize: evaluation key
 * interface is nil". Degree 2 and more cannot be computed at a product
 * itself (three polynomials): "cannot PolynomialEvaluation: the input is a
 * product of three polynomials, which must first be relinearized
 * (PolynomialEvaluation of \"0,1\" at it)", which degree 1 does; at a
 * polynomial of a product only degree 1 or 2 (degree 1 alone in the tests'
 * small set, where degree 2 would leave the result at level 0 with scale
 * 2^90), with a constant term that fits at about the
 * cube of the default scale one level above the result (there up to 512;
 * "512,1" at 15 gives -497, wrapped with the other term). Every power of
 * the input and every partial sum the evaluation would make that the
 * result depends on is checked before anything is computed, and a
 * polynomial with one in which not even 1 fits is refused: at t = 2xy (x =
 * 2, y = -3) made as a product, a polynomial "0,1" of it, its product with
 * a fresh 2 and "0,1" again (level 4, scale 2^135 in the default set),
 * "0,0,1" fails with "cannot PolynomialEvaluation: at level 4 and scale
 * 2^270 the power x^2 holds magnitudes below about 2^-18, not even 1" ("the
 * partial sum of x^2..x^3" names a partial sum), while "5,1" gives -7. A
 * power or partial sum that only zero coefficients take part in is not
 * checked (a trailing zero still counts for the degree and the result's
 * level), and a zero coefficient is skipped as an absent one (trailing
 * zeros are not computed: the polynomial without them is, and its result
 * is brought down to the level of the whole degree, at the same scale):
 * "1,1,0", "5,0,0", "1,1,0,0" and "5,0,0,0" at t give -11, 5, -11 and 5,
 * "1,1,1,0", "1,1,1,0,0", "0,1,0,0", "5,0,0,0" and "7,1" with fourteen
 * zeros at 15 made as "0,1" of 3 * 5 give 241, 241, 15, 5 and 22. From
 * below, every power, partial sum and result the result depends on that a
 * rescaling rounds (all but a constant alone) must lie at a scale
 * of at least 22 times the root mean square of what one rescaling's
 * rounding adds to a slot, sqrt(N (1 + h) / 12) for a secret of expected
 * weight h (2^12.38 at LogN 10, 2^14.38 at 12, 2^16.38 at 14 with the
 * default secret; lower for a sparse one; on the conjugate-invariant ring
 * 40 times sqrt(2N (1 + 2h) / 12)), where that rounding moves no value by 1
 * or more in any slot but with a probability below 2^-40 (not the worst
 * case of all N roundings in one direction, 2^19 at LogN 10 and 2^27 at
 * LogN 14, which evaluations never reach; the message rounds the scale
 * needed up, so that it never reads as the scale held);
 * a polynomial with a piece below is refused before anything is computed.
 * Near the floor a piece carries its rescaling's rounding: b bits above the
 * floor, an error of 0.032 * 2^-b rms (1/31 of a unit at it) and up to
 * about 0.31 * 2^-b in a slot. To keep a result within e, hold every piece
 * log2(0.31 / e) bits above the floor (8.3 for 0.001); a chain needs more
 * (x^4: 1.2 bits, x^8: 2.3 bits; docs/limits.md, "Precision").
 * With LogN 10, LogQ [50, 40 x 5] at 2^30, x^2 lies at 2^20 and x^4 at
 * about 2^0: "0,0,0,0,1" fails with "cannot PolynomialEvaluation: at level
 * 3 and scale 2^0 the power x^4 holds no value above the evaluation's
 * noise, which needs a scale of 2^12.38 or more" (it gave 404 at 1), and so
 * does every polynomial of degree 4 to 15 with a coefficient other than
 * zero that uses x^4 (x^8 at 2^-40 gave about 10^14), while degrees 1 to 3
 * are evaluated. In the default, tests' and prediction sets every piece
 * made from a fresh input, a sum or a polynomial's result lies at about the
 * default scale or above (at a product's result, which takes degree 1 or
 * 2 only, degree 3 is refused by this floor). A coefficient c that
 * the evaluation applies at a scale s becomes the whole number nearest to
 * c * s; a change of c by more than a relative 10^-6 that is also more than
 * 2^-LogDefaultScale is refused before anything is computed ("cannot
 * PolynomialEvaluation: the coefficient of x^2 is rounded at scale 2^0,
 * which changes it by more than a relative 10^-6"). s is about the default
 * scale or more, but about 1 for the leading coefficient of degree 2 at a
 * product's result: at 15 made as "0,1" of 3 * 5, "0,0,0.5" and "3,0,0.75"
 * are refused (they gave 0 and 228), "0,0,1" and "1,1,1" give 225 and 241.
 * A zero coefficient is never refused.
 * polynomialCoefficientsSize
 * is not used. Unlike the CSV matrices, a stray quote in the line fails
 * with the reader's error ("1,2\"3,4": "parse error on line 1, column 4:
 * bare \" in non-quoted-field").
 * Levels: a polynomial of degree d takes floor(log2 d) + 1 levels; at the
 * default set a fresh ciphertext has 6, so degree 64 and more is refused,
 * and degrees 32 to 63 give a result at level 0, where a value holds only
 * magnitudes below about 2^27 (q0 = 2^60 over the scale 2^45, times the
 * 2^13 of a single packed value). Beyond it the value wraps inside the
 * ciphertext and decrypts to a wrong number without any error: x^k with
 * k >= 32 is wrong for every integer x other than 0, 1 and -1 (measured:
 * c * x^32 at x = 1 is right for c = 2^26, wrong for c = 2^28). Degrees 16
 * to 31 leave it at level 1, which holds about 2^72: a result between
 * 2^63 and that is an error, and one beyond wraps and decrypts to a wrong
 * number in range (no error: "1,1,...,1" of degree 31 at 15, about
 * 3.08e36, gave 2893460836275902464) or out of it (an error). Degrees 15
 * and less leave it at level 2 or above, which holds 2^117 and more: the
 * result leaves the 64-bit range (an error) before it can wrap.
 * These bounds are for a value alone. A polynomial is computed in every
 * slot: with a constant term c, a number's other slots (0) come back
 * holding c, and the result holds what a full ciphertext holds, about N/2
 * times less (the sum of all its slots' magnitudes must stay within the
 * bound), so a later polynomial of it wraps far below the bound, with no
 * error: at the default set "3,1" at a fresh 0, then x^16, gave -10431 for
 * 43046721 ("0,1" at a fresh 3, then x^16, gives 43046721); after "1,1" at
 * a fresh 0, c * x^16 is right for c = 16383 and wrong from 16385 (level 0
 * holds about 2^14 in each slot, level 1 2^59); in the tests' small set
 * "100,1" at a fresh 2, then "0,0,1", gave 164 for 10404. Apply a constant
 * term in the last step, or add it as an encrypted number with Add (x^16 of
 * the sum of a fresh 0 and a fresh 3 gives 43046721). Results are
 * approximate: x^k alone is exact up to about 2^47 for k = 2, 2^41 for
 * k = 4, 2^35 for k = 8 and 2^32 for k = 16 (measured), within a relative
 * 10^-6 beyond. The error of a polynomial is absolute, about 5 * 10^-11
 * of its largest power |x|^d at the default set (measured at full
 * precision at x = 2, 3 and 10 over six encryptions each: up to
 * 2.3 * 10^-10 for d up to 7, 4.3 * 10^-10 up to 15 and 1.6 * 10^-9 up
 * to 31; figures and method in docs/limits.md), whatever its
 * coefficients: a term far below it, or terms that cancel, lose their
 * digits in it, with no error ("0,...,0,1e-12" of degree 15 at 10, 1000, gave -926 to 4644;
 * x^7 of 10, then "0,1e-12", then times an encrypted 10^8 gave 995). Apply
 * a tiny coefficient in a step of its own, use a lower degree or a smaller
 * interval. That precision holds where the default scale is the size of
 * the middle primes (the default, tests' and prediction sets); elsewhere
 * the powers drift from it, down to the floor above, which refuses the rest
 * (with LogQ [60, 40 x 5] at 2^50, x^5, which gave 27 for 32 at 2, fails
 * for "the partial sum of x^4..x^5" at level 3 and scale 2^10). */
MORVEL_API void* PolynomialEvaluation(char* id, char* polynomialCoefficients, size_t polynomialCoefficientsSize,
                                      void* number, size_t numberSize);

/* ---- Regression prediction ---------------------------------------------- */

/* C string: base64url of the JSON of the CKKS parameter set of an identity
 * model with 4 features and 3 classes. */
MORVEL_API char* NewTestPredictionParams(void);
/* Block: the encrypted data set (the CSV text in csv, one sample per row,
 * its first line dropped when removeHeader is non-zero; a stray quote ends
 * its record as in EncryptFloatMatrix, and a sample it leaves shorter than
 * the first, or a first sample shorter than the model's features, is
 * refused) for the model whose
 * parameters are the base64url text b64PredParams, under the operator's
 * current secret key (after a second GenKeyPair, the new one; see
 * DecryptPredictionResult). The operator must have been made for the model's CKKS
 * parameters and hold a key pair: a model of another ring degree, ring
 * type, number of Q moduli or Q modulus, or with P moduli other than the
 * operator's (none, when the operator has some, included), is refused,
 * naming what differs ("encrypting dataset: the model has ring degree 8192
 * but the operator's parameters have 4096", "... the model has 3 Q moduli
 * but the operator's parameters have 2"); its scale may differ. Its Xs and
 * Xe are read as an operator's (refused alike) and otherwise not used: the
 * data set is encrypted under the operator's own distributions, and the
 * room kept for the noise is theirs.
 * b64PredParams is the base64url text of the model-parameter frame that the
 * platform sends, NOT of CKKS parameters alone (the output of
 * NewTestPredictionParams is refused). Its integers are unsigned 64-bit
 * big-endian: the length a, then the JSON of the CKKS parameters (a bytes);
 * the length d, then the JSON of the prediction parameters
 * ({"ActivationParams": {"ActivationType", "A", "B", "Deg"}, "MinLogSlots",
 * "Features", "Classes", "Compressed", "Standardization",
 * "Normalization"}, d bytes); the count m, then m feature means; the count
 * s, then s standard deviations (IEEE 754 doubles, big-endian).
 * python/examples/prediction.py builds one and runs the exchange.
 * The result: the number of samples, the number of batch rows (8 bytes
 * each, little-endian), then per row its number of ciphertexts (one per
 * feature) and their byte forms. The slots of the last batch past its
 * samples hold 0: each batch is taken or refused for its own samples alone.
 * Each batch is encrypted at the scale of its level's own prime q_l: with
 * one modulus (or Compressed at level 0) that is q0 itself, and a feature
 * whose values fill the ciphertext does not fit and is refused, naming its
 * batch and feature from 1 ("encrypting dataset: batch 1, feature 1:
 * cannot Embed: the values do not fit level 0: ..." for a feature of ones
 * over 2048 samples at LogN 12, LogQ [50]; 1000 samples are taken). */
MORVEL_API void* EncryptPredictionDataset(char* id, void* csv, size_t csvSize, char* b64PredParams, int removeHeader);
/* Block: the CSV text of the predictions (one row of the model's class
 * outputs per sample, a line feed after every row) of the encrypted
 * prediction record that the platform returns, with the decryptor of
 * GenerateDecryptor or InstantiateScheme. After a second GenKeyPair that
 * decryptor keeps the old key while EncryptPredictionDataset encrypts under
 * the new one: call GenerateDecryptor (or InstantiateScheme) before
 * decrypting, or the predictions come back as garbage with no error. An
 * operator with no decryptor gets one here, from its current secret key,
 * and keeps it: DecryptNumber, which fails without one ("cannot decrypt: the
 * decryptor has not been generated ..."), then uses it. */
MORVEL_API void* DecryptPredictionResult(char* id, void* ciphertext, size_t ctSize);

/* ---- Statistics (absent from the 32-bit library) ----------------------- */

/* C string: the JSON array of the statistic results that the CBOR list of
 * encrypted statistics decrypts to under the operator's secret key ("[]" for
 * the empty list); "cannot decrypt: secret key hasn't been set" without one.
 * A variance's "stddev" is the square root of its "variance" as decrypted,
 * and 0 where that decrypts at or below 0 (a variance of 0 decrypts as a
 * tiny number of either sign); "variance" is kept as decrypted. */
MORVEL_API char* DecryptStatistics(char* id, void* statistics, size_t statisticsSize);

/* ---- Private information retrieval ----------------------------------- */

/* C string: identifier of a new retrieval context for the base64url texts of
 * a database's parameters and of its key index, both published by the
 * platform that holds the database. The parameters: the JSON of the ten
 * fields of a preset (N11Q54: "LogN" 11, "LogQ0" 32, "LogQ1" 22, "H" 120,
 * "ChunkSize" 8, "DecompL" 8, "DecompDK" 8, "DecompExtract" 4,
 * "QuantizeAfterEvalc0" and "QuantizeAfterEvalc1" true; or N12Q112), then
 * the database's layout "L", "D", "K" (L x D^K entries), "ObjectSize" and
 * "ValueNames" (the 16-bit values of a record). The key index: per record
 * the first 8 bytes of the BLAKE3 hash of its key text as a little-endian
 * word, back to back, in any order. An "H" from 1 to below min(N / 4, 64)
 * is refused ("... invalid ParametersLiteral: H=2 gives the secret too few
 * non-zero coefficients: below the 64 that a secret needs at N = 2048 (N /
 * 4, at most 64)"). Contexts live apart from the operators.
 * python/examples/pir.py runs the exchange. */
MORVEL_API char* NewPIRContext(char* b64DBparams, char* b64Index);
/* Block: the byte form of the context's evaluation-key set (made on the first
 * call, with the secret key when there is none; later calls give the same
 * bytes). */
MORVEL_API void* GetPIREvaluationKeyBytes(char* id);
/* Block: the encrypted query for the record under the key text query (fresh
 * randomness on every call). */
MORVEL_API void* EncryptPIRQuery(char* id, char* query);
/* Block: the CSV text (a header of the value names, then one line of values)
 * of the encrypted result in resultBytes (its byte form, no length prefix). */
MORVEL_API void* DecryptPIRResult(char* id, void* resultBytes, size_t resultSize);

#ifdef __cplusplus
}
#endif

#endif /* MORVEL_H */
