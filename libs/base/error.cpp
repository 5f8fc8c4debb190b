/*
 * Each new error is an immutable node shared by its copies, and the node's address is the identity
 * that Is looks for down the causes.
 */
#include "libs/base/error.h"

#include <cassert>

namespace base {

namespace {
// Text and Causes return references, so the absent error needs objects that outlive the call.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), {}, {}}));
}

Error Error::Wrap(std::string text, std::vector<Error> causes) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(causes), {}}));
}

const std::string& Error::Text() const { return node_ ? node_->text : kEmpty; }

const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : kNoCauses; }

bool Is(const Error& err, const Error& target) {
  // An absent error matches only an absent target.
  if (!err || !target) return !err && !target;
  if (err.SameAs(target)) return true;
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> present;
  std::string text;
  for (const Error& e : errs) {
    if (!e) continue;
    // Tests present rather than text, so texts "" and "a" still give "\na".
    if (!present.empty()) text += '\n';
    text += e.Text();
    present.push_back(e);
  }
  if (present.empty()) return Error();
  // Even a single present error gets a new node: Is finds it, SameAs does not.
  return Error::Wrap(std::move(text), std::move(present));
}

namespace detail {
Error AbsentErrorInResult() {
  assert(!"result built from an absent error");
  return Error::New("internal error: result built from an absent error");
}
}  // namespace detail

}  // namespace base
