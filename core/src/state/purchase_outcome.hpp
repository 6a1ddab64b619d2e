#pragma once
// Whether a purchase or a renewal that failed may still have charged the account.
#include "state/app_error.hpp"

namespace qm {

// True when the failure is not the service's own answer: no answer came (a time-out, a cut
// connection), a success answer could not be read, or a gateway in front of the service answered
// (a 502 or 504, or an error status without the service's error body). The service may have
// acted; only its key list can tell.
bool outcome_unknown(const AppError& error);

// True when the key list is to be asked whether a failed purchase or renewal went through: its
// outcome is unknown, or the service failed with a 5xx of its own, which it may do after it
// charged.
bool may_have_charged(const AppError& error);

} // namespace qm
