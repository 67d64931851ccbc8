/*
 * Gives each call at most one answer by moving the responder out before using it, so a later
 * answer or the destructor finds null and does nothing.
 */
#include "app/api/invocation.hpp"

namespace api {

Resolver& Resolver::operator=(Resolver&& other) noexcept {
  // Without this test, assigning a resolver to itself would answer its pending call as abandoned.
  if (this != &other) {
    if (responder_) responder_->error(command_ + " ended without an answer");
    command_ = std::move(other.command_);
    responder_ = std::move(other.responder_);
  }
  return *this;
}

Resolver::~Resolver() {
  if (responder_) responder_->error(command_ + " ended without an answer");
}

void Resolver::json(std::string text) {
  if (auto r = std::move(responder_)) r->json(std::move(text));
}

void Resolver::bytes(std::vector<std::uint8_t> body) {
  if (auto r = std::move(responder_)) r->bytes(std::move(body));
}

void Resolver::error(std::string text) {
  if (auto r = std::move(responder_)) r->error(std::move(text));
}

}  // namespace api
