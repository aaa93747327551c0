#include "sessionserver/login_workers.hpp"

#include <utility>

#include "base/util/bounded_workers.hpp"
#include "ktl/hlp/k3hlp_callers.hpp"

namespace sessionserver {

bool RunLoginCheck(LoginCheck check) {
  // Never destroyed: a check may still run while the process ends.
  static BoundedWorkers* const workers = new BoundedWorkers(kLoginWorkers, 0);
  const CallerAccount::Bounds bounds = KtlCallers().GetBounds();
  workers->SetWaitingBound(bounds.total + bounds.ending);
  BoundedWorkers::Job job;
  job.run = std::move(check.run);
  job.key = std::move(check.address);
  if (check.ended) job.wanted = [ended = std::move(check.ended)] { return !ended->load(); };
  job.dropped = std::move(check.dropped);
  return workers->Submit(std::move(job));
}

}  // namespace sessionserver
