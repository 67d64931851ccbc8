/*
 * Turns an I/O error into the fixed name a log line prints; the chain functions look for the first
 * non-null cause and hand it to the single-error mapping.
 */
#include "agents-plugin/agents/state/agent_ownership/io_kind_name.hpp"

#include <cerrno>

namespace agent_ownership {

std::string_view io_kind_name(const kit::IoError& error) {
  if (error.os_error == 0) {
    // The engine's kinds name a long file name apart; log lines call it an invalid one.
    if (error.kind == kit::IoKind::FilenameTooLong) return "InvalidFilename";
    return kit::kind_name(error.kind);
  }
  switch (error.os_error) {
    case ENAMETOOLONG: return "InvalidFilename";
    case EDQUOT: return "QuotaExceeded";
    default: break;
  }
  const kit::IoKind kind = kit::full_kind_of_errno(error.os_error);
  // Only an error number ends up here as "Uncategorized"; an error made as Other with os_error 0
  // has already returned "Other" above.
  if (kind == kit::IoKind::Other) return "Uncategorized";
  return kit::kind_name(kind);
}

std::optional<std::string_view> io_kind_name_in(std::span<const ErrorCause> chain) {
  for (const ErrorCause cause : chain) {
    if (cause) return io_kind_name(*cause);
  }
  return std::nullopt;
}

std::string_view io_error_kind_name(std::span<const ErrorCause> chain) {
  return io_kind_name_in(chain).value_or("unknown");
}

}  // namespace agent_ownership
