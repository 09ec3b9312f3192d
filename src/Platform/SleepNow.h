#pragma once
// Asking the machine to go to sleep at once, as its sleep menu or a closing lid would.

namespace dravik::platform {

// One request that the machine sleep now.
//
// sleepNow() returns once the platform has taken the request; the machine may already be
// asleep by then, go to sleep a moment later, or stay awake when something keeps it so
// (sleep disabled, another program's block). It throws a std::exception when the request
// could not be made (std::system_error when a tool cannot be started); nothing is retried.
// A backend whose platform already acts on a closed lid by itself once nothing holds it
// awake must find that out and not suspend a second time.
//
// The daemon calls it from its main queue only; implementations say what else they allow.
class SleepNow {
 public:
  SleepNow() = default;
  SleepNow(const SleepNow&) = delete;
  SleepNow& operator=(const SleepNow&) = delete;
  virtual ~SleepNow() = default;

  virtual void sleepNow() = 0;
};

}  // namespace dravik::platform
