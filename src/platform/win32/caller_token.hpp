#pragma once

// The Win32 side of a caller, shared by the lookup and by the open done with the
// caller's rights: the impersonation token that the credentials carry, and the
// match of a connection in the system's TCP table.

#include <winsock2.h>  // before windows.h, as Winsock requires

#include <windows.h>

#include <iphlpapi.h>

#include <memory>
#include <optional>
#include <span>

#include "platform/account_facts.hpp"
#include "platform/caller_credentials.hpp"
#include "platform/native_handle.hpp"
#include "platform/result.hpp"
#include "platform/socket_owner.hpp"

namespace quorvex::platform::win32 {

// Credentials that own `impersonation_token`, a token of the SecurityImpersonation
// level; it closes with the last of them.
std::shared_ptr<const CallerCredentials> credentials_holding(NativeHandle impersonation_token);

// The token that `credentials` carry, valid as long as they are.
HANDLE impersonation_token(const CallerCredentials& credentials);

// A copy of `token` that a thread can impersonate (SecurityImpersonation).
Result<NativeHandle> impersonation_copy(HANDLE token);

// What the policy weighs of `token` (TOKEN_QUERY): its user, its enabled groups
// (not those for deny only), its integrity level and whether it is an AppContainer.
Result<TokenFacts> facts_of_token(HANDLE token);

// The owner of the client's end of the connection that `peer` opened to `local`:
// in the client's row its local endpoint is our peer and its remote endpoint is
// our local one (our own row, the other way round, belongs to the service).
// Nothing when no row matches; a row may name pid 0, which is no process (a
// connection in TIME_WAIT; under Wine, a socket of a process that is not Wine's).
std::optional<DWORD> owner_of_client_end(std::span<const MIB_TCPROW_OWNER_PID> rows, const LoopbackEndpoint& local,
                                         const LoopbackEndpoint& peer);

}  // namespace quorvex::platform::win32
