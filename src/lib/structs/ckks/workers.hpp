#pragma once
// The worker rule of the batch encryptor and decryptor: contiguous ranges of
// items, one per worker, and a join of every worker before the call returns
// with the failure of the lowest-numbered failed worker.
#include <cstdint>
#include <functional>
#include <vector>

#include "pelorin/utils/errors.hpp"

namespace lib::structs::ckks {

struct Range {
  int64_t Start = 0;
  int64_t End = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// Splits [0, count) among min(threads, count) workers: worker i takes the next
// ceil(remaining / (workers - i)) items (10 items on 4 workers: 3, 3, 2, 2).
// No ranges for count 0; threads < 1 counts as 1.
std::vector<Range> SplitRange(int64_t count, int threads);

// Runs body(w) for w = 0 .. n-1, each on a thread of its own (worker 0 on
// the calling thread), waits for all of them and returns the error of the
// lowest-numbered worker that failed. Nothing escapes a worker: an exception
// becomes that worker's error, and a thread that cannot be started is a
// failure of its worker.
pelorin::utils::Error RunWorkers(int n, const std::function<pelorin::utils::Error(int)>& body);

}  // namespace lib::structs::ckks
