#include "lib/mathutils/parse_float.hpp"

#include "pelorin/utils/goparse.hpp"

// The grammar, the white space and the quoting live in pelorin::utils; this
// layer keeps its own names and quotes with Unicode spaces and format
// characters escaped.
namespace lib::mathutils {

using pelorin::utils::QuoteEscapes;

pelorin::utils::Result<double> ParseFloat(std::string_view s) {
  return pelorin::utils::ParseFloat64(s, QuoteEscapes::kSpacesAndFormats);
}

const pelorin::utils::Error& ErrSyntax() { return pelorin::utils::ErrSyntax(); }

const pelorin::utils::Error& ErrRange() { return pelorin::utils::ErrRange(); }

std::string_view TrimSpace(std::string_view s) { return pelorin::utils::TrimSpace(s); }

std::string Quote(std::string_view s) { return pelorin::utils::Quote(s, QuoteEscapes::kSpacesAndFormats); }

}  // namespace lib::mathutils
