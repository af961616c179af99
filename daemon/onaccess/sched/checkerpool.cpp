/*
 * Keeps one pool pointer per thread; nested scopes restore the previous one, so must end in
 * reverse order.
 */
#include "daemon/onaccess/sched/checkerpool.h"

namespace {

thread_local CheckerPool* t_pool = nullptr;

}  // namespace

CheckerPoolScope::CheckerPoolScope(CheckerPool* pool) : previous_(t_pool) { t_pool = pool; }

CheckerPoolScope::~CheckerPoolScope() { t_pool = previous_; }

CheckerPool* CurrentCheckerPool() { return t_pool; }
