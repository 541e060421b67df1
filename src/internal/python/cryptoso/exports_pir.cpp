// The private-retrieval exports: a context from the database's parameters and
// key index, its evaluation keys, encrypted queries, and the decryption of
// the platform's answer into CSV text.
#include <memory>
#include <string>
#include <utility>

#include "internal/python/cryptoso/frame.hpp"
#include "internal/python/cryptoso/morvel.h"
#include "internal/python/cryptoso/pir_contexts.hpp"
#include "pelorin/utils/no_destructor.hpp"
#include "pkg/cryptobackend/morvel/pir_context.hpp"

namespace cs = internal::python::cryptoso;
namespace backend = pkg::cryptobackend::morvel;
using cs::Bytes;
using pelorin::utils::Error;
using pelorin::utils::Result;
using pelorin::utils::Wrap;

namespace internal::python::cryptoso {

// The registry of PIR contexts sits in a function-local NoDestructor, so it is made on the first
// call and is never destroyed at exit.
Registry<PIRContext>& PIRContexts() {
  static pelorin::utils::NoDestructor<Registry<PIRContext>> r{"PIRContext"};
  return *r;
}

// TextIn turns a null id into empty text before the lookup. The returned pointer stays owned by
// the registry.
Result<PIRContext*> GetPIRContext(const char* id) { return PIRContexts().Get(TextIn(id)); }

}  // namespace internal::python::cryptoso

extern "C" {

// Both arguments are base64 text, and a null one reads as empty. The new context is stored under a
// fresh identifier from NewID, which is 16 random bytes written as a 36-character version-4 UUID.
// That identifier is handed back for the later calls.
char* NewPIRContext(char* b64DBparams, char* b64Index) {
  return cs::ReturnCString([&]() -> Result<std::string> {
    const std::string params = cs::TextIn(b64DBparams);
    const std::string index = cs::TextIn(b64Index);
    Result<std::unique_ptr<backend::PIRContext>> ctx = backend::NewPIRContextFromB64Metadata(params, index);
    if (ctx.Failed()) return Error::New("error: new pir context: " + ctx.Err().Message());
    Result<std::string> id = cs::NewID();
    if (id.Failed()) return id.Err();
    // Insert takes ownership of the context. If it fails, its error is returned and no identifier
    // reaches the caller.
    if (Error e = cs::PIRContexts().Insert(id.Value(), std::move(ctx).Value())) return e;
    return id.Value();
  });
}

// Only a failed lookup gets a prefix here. The key set's own failure is returned as the context
// wrote it.
void* GetPIREvaluationKeyBytes(char* id) {
  return cs::ReturnBlock([&]() -> Result<Bytes> {
    Result<backend::PIRContext*> ctx = cs::GetPIRContext(id);
    if (ctx.Failed()) return Wrap(ctx.Err(), "getting the pir context");
    // The context's own failure already reads "getting evaluation key set: ...".
    return ctx.Value()->GetMarshaledEvaluationKeySet();
  });
}

// The query text is encrypted under the context named by id, and only the query's bytes are
// returned.
void* EncryptPIRQuery(char* id, char* query) {
  return cs::ReturnBlock([&]() -> Result<Bytes> {
    Result<backend::PIRContext*> ctx = cs::GetPIRContext(id);
    if (ctx.Failed()) return Wrap(ctx.Err(), "getting the pir context");
    const std::string key = cs::TextIn(query);
    Result<backend::EncryptedPirSearch> q = ctx.Value()->EncryptQuery(key);
    if (q.Failed()) return Wrap(q.Err(), "generating the query");
    // A successful result may still carry no query. It is refused here rather than dereferenced.
    if (!q.Value().Query) return Error::New("generating the query: no query was made");
    return *q.Value().Query;
  });
}

void* DecryptPIRResult(char* id, void* resultBytes, size_t resultSize) {
  return cs::ReturnBlock([&]() -> Result<Bytes> {
    Result<backend::PIRContext*> ctx = cs::GetPIRContext(id);
    if (ctx.Failed()) return Wrap(ctx.Err(), "getting the cryptosystem for PIR results");
    backend::EncryptedPirResult result;
    // The host's bytes are unmarshaled into a fresh EncryptedPirResult before the context decrypts
    // them into CSV bytes.
    if (Error e = cs::Unmarshal(resultBytes, resultSize, result)) return Wrap(e, "unmarshaling encrypted PIR results");
    Result<Bytes> csv = ctx.Value()->DecryptVectorResult(result);
    if (csv.Failed()) return Wrap(csv.Err(), "decrypting PIR results");
    return csv;
  });
}

}  // extern "C"
