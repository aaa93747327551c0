#include "platform/trust/trust.hpp"

namespace platform::trust {

void MemoryTrustEvaluator::SetResult(const Der& certificate, TrustResult result) {
  std::lock_guard<std::mutex> lock(mutex_);
  results_[certificate] = result;
}

TrustResult MemoryTrustEvaluator::EvaluateServer(const TrustRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(request);
  auto it = results_.find(request.certificate);
  return it == results_.end() ? unknown_ : it->second;
}

std::vector<TrustRequest> MemoryTrustEvaluator::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

namespace {
std::mutex g_mutex;
std::shared_ptr<TrustEvaluator>& Installed() {
  static std::shared_ptr<TrustEvaluator> evaluator;
  return evaluator;
}
}  // namespace

std::shared_ptr<TrustEvaluator> CurrentTrustEvaluator() {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto& evaluator = Installed();
  if (!evaluator) evaluator = std::make_shared<SystemTrustEvaluator>();
  return evaluator;
}

void SetTrustEvaluator(std::shared_ptr<TrustEvaluator> evaluator) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Installed() = std::move(evaluator);
}

}  // namespace platform::trust
