// The StrandFollow class for other subsystems' entries: arguments that must be a StrandFollow
// (held shared for the call) and new instances of a native record.
//
// A StrandFollow object never changes, so objects may share one record: an object that hands
// out its follow (a LaidHair on a head) gives the new object its own record without copying it.
#pragma once
#include <cstddef>
#include <memory>

#include "groom/follow/follow.hpp"
#include "lib/call.hpp"
#include "lib/classes.hpp"

namespace vh::follow::py {

// What a StrandFollow object holds: its record, possibly shared with other objects.
struct FollowHandle {
  std::shared_ptr<const StrandFollow> record;
};

// A StrandFollow argument, held shared for the length of a call.
class FollowArg {
 public:
  explicit FollowArg(vh::py::Shared<FollowHandle>&& held) : held_(std::move(held)) {}
  const StrandFollow& operator*() const { return *held_->record; }
  const StrandFollow* operator->() const { return held_->record.get(); }

 private:
  vh::py::Shared<FollowHandle> held_;
};

FollowArg strand_follow_arg(vh::py::Call& c, std::size_t i);
// A new StrandFollow object owning `f` (a new reference).
PyObject* wrap_strand_follow(StrandFollow&& f);
// A new StrandFollow object sharing the record `f` (a new reference).
PyObject* wrap_shared_strand_follow(std::shared_ptr<const StrandFollow> f);

}  // namespace vh::follow::py
