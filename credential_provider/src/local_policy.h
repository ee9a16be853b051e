// The tile's own policy decision from the configuration file, for when the auth service
// cannot answer. No JSON parser: a fixed recipe over the minimal readers of text.h.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// The whole file decoded from UTF-8; text stays as it was when the file cannot be opened.
void ReadTextFile(const std::wstring& path, std::wstring& text);

// True when a decision was reached; required is written on every decision, failClosed
// is preset true, telegram and totp false.
bool LocalPolicyRequires2Fa(const std::wstring& user, const std::vector<std::wstring>& groups, bool& required,
                            bool& failClosed, bool& telegram, bool& totp);

// The logged fallback: required AND fail_closed when the file decides, true (fail closed)
// when it cannot be read. Every decision is logged, so a sign-in the fail-open setting
// lets through without a second factor shows in the log with "fail_closed=0". The
// availability outputs, when given, get what the file says about the user's methods
// (false when it decides nothing).
bool LocalFallbackRequires2Fa(const std::wstring& user, const std::vector<std::wstring>& groups,
                              const std::wstring& reason, bool* telegram = nullptr, bool* totp = nullptr);

// The configuration files tried in order: config.json beside the module, then
// C:\Program Files\KivRdp\config.json.
std::vector<std::wstring> DefaultConfigCandidates();

class ScopedConfigCandidates {
public:
    explicit ScopedConfigCandidates(std::vector<std::wstring> paths);
    ~ScopedConfigCandidates();
    ScopedConfigCandidates(const ScopedConfigCandidates&) = delete;
    ScopedConfigCandidates& operator=(const ScopedConfigCandidates&) = delete;

private:
    std::vector<std::wstring> previous_;
    bool hadPrevious_;
};
