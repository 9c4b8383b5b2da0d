/*
 * Builds the readable text of GraphQL errors and wraps a single error or a whole list as a
 * util::Error that carries a copy of the source record.
 */
#include "parlo/types/graphql.h"

#include <memory>

namespace parlo::types {

std::string GraphQLError::Error() const {
  return std::to_string(Extensions.ErrorCode) + " " + Message + " (" + Extensions.Severity + ")";
}

util::Error GraphQLError::AsError() const { return util::Error(Error(), std::make_shared<GraphQLErrorDetail>(*this)); }

std::string GraphQLErrors::Error() const {
  if (empty()) return "";
  if (size() == 1) return front().Error();
  // Three errors give the first one's text followed by " (and 2 other errors)".
  return front().Error() + " (and " + std::to_string(size() - 1) + " other errors)";
}

std::vector<util::Error> GraphQLErrors::Unwrap() const {
  std::vector<util::Error> out;
  out.reserve(size());
  for (const auto& e : *this) out.push_back(e.AsError());
  return out;
}

util::Error GraphQLErrors::AsError() const {
  return util::Error(Error(), std::make_shared<GraphQLErrorsDetail>(*this));
}

}  // namespace parlo::types
