#include "xterm/privileged/pam_login.h"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace xterm {
namespace {

/// Answers PAM's prompts: the password for a hidden one, nothing for the
/// rest, which are only shown.
int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  if (count <= 0) return PAM_CONV_ERR;
  auto* answers = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (!answers) return PAM_BUF_ERR;
  const auto* password = static_cast<const std::string*>(data);
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) {
      answers[i].resp = ::strdup(password->c_str());
    } else if (messages[i]->msg_style == PAM_PROMPT_ECHO_ON) {
      // Nothing here can answer a question it was not asked in advance.
      for (int j = 0; j < i; ++j) std::free(answers[j].resp);
      std::free(answers);
      return PAM_CONV_ERR;
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

/// The throttle in front of the helper already holds back repeated
/// failures; PAM's own delay would only stall every other login behind it.
void NoDelay(int, unsigned, void*) {}

/// Ends a PAM transaction with the status of its last step.
struct Transaction {
  pam_handle_t* handle = nullptr;
  int status = PAM_SUCCESS;
  ~Transaction() {
    if (handle) pam_end(handle, status);
  }
};

}  // namespace

std::optional<std::string> PolicyRefusal(const PamPolicy& policy, const std::string& user) {
  const passwd* account = ::getpwnam(user.c_str());
  if (!account) return "no such account";
  if (account->pw_uid == 0 && !policy.allowRoot) return "root may not log in";
  if (policy.group.empty()) return std::nullopt;
  const group* wanted = ::getgrnam(policy.group.c_str());
  if (!wanted) return "no group " + policy.group;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(user.c_str(), account->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(user.c_str(), account->pw_gid, groups.data(), &count) < 0) return "too many groups";
  }
  groups.resize(static_cast<std::size_t>(count));
  if (std::find(groups.begin(), groups.end(), wanted->gr_gid) == groups.end()) return "not in group " + policy.group;
  return std::nullopt;
}

PamVerdict CheckPassword(const PamPolicy& policy, const std::string& user, const std::string& password,
                         const std::string& host) {
  if (user.empty()) return {std::nullopt, "no user name"};
  const pam_conv conversation{Converse, const_cast<std::string*>(&password)};
  Transaction pam;
  pam.status = pam_start(policy.service.c_str(), user.c_str(), &conversation, &pam.handle);
  if (pam.status != PAM_SUCCESS) {
    pam.handle = nullptr;
    return {std::nullopt, "PAM did not start"};
  }
  pam_set_item(pam.handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&NoDelay));
  if (!host.empty()) pam_set_item(pam.handle, PAM_RHOST, host.c_str());
  pam.status = pam_authenticate(pam.handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (pam.status != PAM_SUCCESS) return {std::nullopt, pam_strerror(pam.handle, pam.status)};
  pam.status = pam_acct_mgmt(pam.handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (pam.status != PAM_SUCCESS) return {std::nullopt, pam_strerror(pam.handle, pam.status), true};
  const void* settled = nullptr;
  if (pam_get_item(pam.handle, PAM_USER, &settled) != PAM_SUCCESS || !settled) {
    return {std::nullopt, "no PAM user", true};
  }
  std::string name = static_cast<const char*>(settled);
  if (auto refusal = PolicyRefusal(policy, name)) return {std::nullopt, std::move(*refusal), true};
  return {std::move(name), {}, true};
}

}  // namespace xterm
