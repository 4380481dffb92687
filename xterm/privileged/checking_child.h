#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "xterm/base/unique_fd.h"
#include "xterm/privileged/helper_messages.h"
#include "xterm/privileged/pam_login.h"

namespace xterm {

/// One password check, run by PAM in a child of the helper, so that the
/// helper's loop never waits for PAM and several checks run at once. The
/// child reports only who logged in, or nobody; the helper issues the
/// handle. A child not finished is killed and reaped as this goes.
class CheckingChild {
 public:
  /// Forks the child that checks `asked`, whose failure it reports no
  /// earlier than `failureFloor` after it began. Nullopt when the fork fails.
  static std::optional<CheckingChild> Start(const PamPolicy& policy, const Authenticate& asked,
                                            std::chrono::steady_clock::duration failureFloor);

  CheckingChild(CheckingChild&& other) noexcept;
  CheckingChild& operator=(CheckingChild&&) = delete;
  CheckingChild(const CheckingChild&) = delete;
  ~CheckingChild();

  /// Reads once the child has reported, or ended without a word.
  int Verdict() const { return verdict_.Get(); }
  /// The account's name as PAM settled it, when the password was right and
  /// the account may log in; reaps the child.
  std::optional<std::string> Finish();

 private:
  CheckingChild(pid_t pid, UniqueFd verdict) : pid_(pid), verdict_(std::move(verdict)) {}
  pid_t pid_ = -1;
  UniqueFd verdict_;
};

}  // namespace xterm
