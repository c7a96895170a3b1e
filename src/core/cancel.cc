#include "core/cancel.h"

#include <utility>

namespace zuruver::cancel {
namespace {

thread_local Scope* t_current = nullptr;

}  // namespace

Scope::Scope(std::function<bool()> check) : check_(std::move(check)), prev_(t_current) {
  t_current = this;
}

Scope::~Scope() { t_current = prev_; }

Suspend::Suspend() : saved_(t_current) { t_current = nullptr; }

Suspend::~Suspend() { t_current = saved_; }

bool requested() {
  Scope* s = t_current;
  if (s == nullptr) return false;
  if (!s->stopped_ && s->check_) s->stopped_ = s->check_();
  return s->stopped_;
}

Error interrupted_error() {
  return Error::io(IoError::custom(IoErrorKind::Interrupted, "interrupted"));
}

Status checkpoint() {
  if (requested()) return std::unexpected(interrupted_error());
  return {};
}

}  // namespace zuruver::cancel
