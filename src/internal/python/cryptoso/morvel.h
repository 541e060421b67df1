/*
 * The C interface of the morvel client library.
 *
 * Every function returns a new block on the C heap that the caller owns and
 * releases with free(): a NUL-terminated C string, a length-prefixed block
 * (an 8-byte little-endian byte count, then that many bytes) or a raw block
 * whose size the caller learns elsewhere. An empty result is a valid
 * non-null pointer. A null pointer means failure and nothing else; the
 * failure's message is then returned by GetLastGoError and written to
 * standard output as one line "[VarnexMorvel] Error: <message>".
 *
 * Inputs: a null C string reads as the empty text. Byte buffers come with
 * their size and must be shorter than 2^31 bytes (larger sizes are refused);
 * a size of 0 reads as empty input whatever the pointer, a null pointer
 * with a non-zero size fails with "no bytes passed". The library copies its
 * inputs and keeps no pointer to them.
 *
 * The functions may be called from several threads: one lock inside the
 * library serialises them.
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

/* The message of the last failure ("" before the first one). A success
 * never clears it; the call itself never fails. */
MORVEL_API char* GetLastGoError(void);

/* The base64url text (URL-safe alphabet, "=" padding) of size bytes.
 * A null bytes pointer fails with "no bytes passed", whatever the size;
 * a size of 0 with a valid pointer gives "". */
MORVEL_API char* EncodeBase64Url(void* bytes, size_t size);

/* The bytes of a base64url text as a raw block (no length prefix); learn
 * their number from DecodeBase64UrlSize. Line breaks (CR, LF) are skipped;
 * missing padding or a character outside the alphabet fails with a message
 * naming the offset of the first bad byte. A null or empty text gives an
 * empty (non-null) block. */
MORVEL_API void* DecodeBase64Url(char* base64data);

/* The number of bytes the text decodes to; 0 with the last error set when
 * it does not decode. A null or empty text gives 0 WITHOUT touching the last
 * error: 0 is a failure only for a non-empty text. */
MORVEL_API size_t DecodeBase64UrlSize(char* base64data);

/* ---- post-processing of released statistics (absent from the 32-bit
 * library). Plain text in, plain text out; no registry, no keys. ---- */

/* The survival table (CSV, first line a header; per row the pairs of
 * at-risk and event counts per time point) with its counts denoised:
 * non-negative integers whose sums stay close to the noisy totals. */
MORVEL_API char* PostProcessSurvivalDP(char* survivalCsv);

/* Per survival group two CSV rows: the lower, then the upper bounds of the
 * 95% Monte-Carlo interval of its Kaplan-Meier curve under Laplace noise of
 * scale 1/epsilon. epsilon is decimal text read as it stands (no trimming)
 * and must be a positive finite number. Fresh randomness on every call. */
MORVEL_API char* KaplanMeierConfidenceInterval(char* survivalCsv, char* epsilon);

/* One CSV row of (count, sum, sum of squares) triples, no header ->
 * JSON array of {"mean":..,"variance":..}; non-finite results fail. */
MORVEL_API char* PostProcessStatistics(char* statisticsCsv);

/* The 95% Monte-Carlo intervals of every mean and variance of the row under
 * the noise W * L (noiseMatrixCsv: row i holds the weights of independent
 * unit Laplace variables in the noise of value i): one CSV row
 * "lower,upper" per mean and variance, in the order mean 0, variance 0,
 * mean 1, ... The noise matrix is read only after the statistics row. */
MORVEL_API char* StatisticsConfidenceInterval(char* statisticsCsv, char* noiseMatrixCsv);

#ifdef __cplusplus
}
#endif

#endif /* MORVEL_H */
