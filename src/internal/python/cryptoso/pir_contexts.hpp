#pragma once
// The registry of private-retrieval contexts: apart from the operators, so an
// operator identifier is not found here and a context identifier is not found
// by the operator exports.
#include "internal/python/cryptoso/registry.hpp"
#include "pelorin/utils/errors.hpp"
#include "pkg/cryptobackend/morvel/pir_context.hpp"

namespace internal::python::cryptoso {

using pkg::cryptobackend::morvel::PIRContext;

// The contexts by identifier; entries are never removed.
Registry<PIRContext>& PIRContexts();

// The context filed under the text of id (a null id reads as ""), or
// "PIRContext with id <id> does not exist".
pelorin::utils::Result<PIRContext*> GetPIRContext(const char* id);

}  // namespace internal::python::cryptoso
