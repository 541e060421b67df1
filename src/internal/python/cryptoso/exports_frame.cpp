// The exports that belong to no family: the last error and base64url. They
// touch no registry and run without the export lock.
#include <string>

#include "internal/python/cryptoso/base64url.hpp"
#include "internal/python/cryptoso/frame.hpp"
#include "internal/python/cryptoso/morvel.h"

namespace cs = internal::python::cryptoso;
using cs::Bytes;
using pelorin::utils::Result;

extern "C" {

char* GetLastGoError(void) {
  // A thread without room for its own state (the runner's check) reads its
  // record without it: the runner would replace the message it keeps.
  if (!lib::concurrency::MakeThreadStateWhereItFits()) return cs::detail::LastErrorWithoutState();
  return cs::ReturnCString<cs::Lock::kNone>([]() -> Result<std::string> { return cs::LastError(); });
}

char* EncodeBase64Url(void* bytes, size_t size) {
  return cs::ReturnCString<cs::Lock::kNone>([&]() -> Result<std::string> {
    if (bytes == nullptr) return pelorin::utils::Error::New("no bytes passed");
    Result<Bytes> in = cs::BytesRetrieve(bytes, size);
    if (in.Failed()) return in.Err();
    std::string text = cs::EncodeBase64Url(in.Value());
    pelorin::utils::SecureWipe(in.Value().data(), in.Value().size());
    return text;
  });
}

void* DecodeBase64Url(char* base64data) {
  return cs::ReturnRawBlock<cs::Lock::kNone>([&]() -> Result<Bytes> {
    std::string text = cs::TextIn(base64data);
    Result<Bytes> out = cs::DecodeBase64Url(text);
    pelorin::utils::SecureWipe(text.data(), text.size());
    return out;
  });
}

size_t DecodeBase64UrlSize(char* base64data) {
  return cs::ReturnCount<cs::Lock::kNone>([&]() -> Result<size_t> {
    std::string text = cs::TextIn(base64data);
    Result<Bytes> out = cs::DecodeBase64Url(text);
    pelorin::utils::SecureWipe(text.data(), text.size());
    if (out.Failed()) return out.Err();
    pelorin::utils::SecureWipe(out.Value().data(), out.Value().size());
    return out.Value().size();
  });
}

}  // extern "C"
