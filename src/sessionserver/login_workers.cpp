#include "sessionserver/login_workers.hpp"

#include "base/util/bounded_workers.hpp"
#include "ktl/hlp/k3hlp_callers.hpp"

namespace sessionserver {

bool RunLoginCheck(std::function<void()> check) {
  // Never destroyed: a check may still run while the process ends.
  static BoundedWorkers* const workers = new BoundedWorkers(kLoginWorkers, 0);
  const CallerAccount::Bounds bounds = KtlCallers().GetBounds();
  workers->SetWaitingBound(bounds.total + bounds.ending);
  return workers->Submit(std::move(check));
}

}  // namespace sessionserver
