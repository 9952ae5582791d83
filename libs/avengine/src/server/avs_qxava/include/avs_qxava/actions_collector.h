// Condenses one scan's statuses and the client's answers into the
// ActionsSummary of an infected result: a stack of per-subtree summaries
// ordered by nesting level.
#pragma once

#include <cstdint>
#include <deque>
#include <stack>

#include "avengine/callbacks.h"

namespace AvEngine {
namespace Server {

class ActionsCollector {
 public:
  struct ObjectSummary {
    ActionsSummary summary;
    uint32_t level = 0;
  };

  ActionsCollector();

  static ActionsSummary Aggregate(const ActionsSummary& a, const ActionsSummary& b);
  static ObjectSummary Aggregate(const ObjectSummary& a, const ObjectSummary& b);

  void AggregateByLevel(unsigned int level, unsigned int newLevel);
  void Event(unsigned int status, unsigned int level);
  void Action(unsigned long long actions);
  // Folds everything into the running total and returns it.
  operator ActionsSummary&();
  void Reset();

  // For tests: the stack, bottom first.
  std::deque<ObjectSummary> Entries() const;

 private:
  void DeleteFold(unsigned int level);

  std::stack<ObjectSummary, std::deque<ObjectSummary>> m_stack;
  ObjectSummary m_total;
};

}  // namespace Server
}  // namespace AvEngine
