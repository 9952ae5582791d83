/*
 * Folds scan events and the actions taken on them into one verdict of two flags, threat and cured.
 * Event pushes and folds entries on a stack ordered by level, and Action edits the newest entry,
 * so it must follow the event it belongs to. The conversion to ActionsSummary folds what is left
 * into m_total, and Reset empties both.
 */
#include "avs_qxava/actions_collector.h"

#include "trace.h"

namespace AvEngine {
namespace Server {

namespace {
// The neutral element of Aggregate: threat is joined by OR and cured by AND, so 0 and 1 change
// nothing.
ActionsSummary Neutral() {
  ActionsSummary s;
  s.threat = 0;
  s.cured = 1;
  return s;
}
}  // namespace

ActionsCollector::ActionsCollector() { Reset(); }

void ActionsCollector::Reset() {
  m_stack = {};
  m_total.summary = Neutral();
  m_total.level = 0;
}

ActionsSummary ActionsCollector::Aggregate(const ActionsSummary& a, const ActionsSummary& b) {
  ActionsSummary r;
  r.threat = (a.threat || b.threat) ? 1 : 0;
  r.cured = (a.cured && b.cured) ? 1 : 0;
  return r;
}

ActionsCollector::ObjectSummary ActionsCollector::Aggregate(const ObjectSummary& a, const ObjectSummary& b) {
  ObjectSummary r;
  r.summary = Aggregate(a.summary, b.summary);
  r.level = a.level < b.level ? a.level : b.level;
  return r;
}

// Folds the top entries at or above level into one entry at newLevel. With levels 0, 1, 2 on the
// stack, a call with 1 and 0 leaves two entries, both at level 0.
void ActionsCollector::AggregateByLevel(unsigned int level, unsigned int newLevel) {
  if (m_stack.empty() || m_stack.top().level < level) return;
  ObjectSummary acc = m_stack.top();
  m_stack.pop();
  while (!m_stack.empty() && m_stack.top().level >= level) {
    acc = Aggregate(m_stack.top(), acc);
    m_stack.pop();
  }
  acc.level = newLevel;
  m_stack.push(acc);
}

void ActionsCollector::DeleteFold(unsigned int level) {
  if (m_stack.empty()) return;
  unsigned counter = 0;
  for (;;) {
    ObjectSummary acc = m_stack.top();
    m_stack.pop();
    // With levels 1, 1, 2 on the stack and level 1, the 2 loses its threat and is joined to the
    // upper 1, whose own threat stays.
    if (acc.level > level || (acc.level == level && counter == 0)) acc.summary.threat = 0;
    if (m_stack.empty() || m_stack.top().level < level) {
      m_stack.push(acc);
      return;
    }
    ObjectSummary merged = Aggregate(m_stack.top(), acc);
    m_stack.top() = merged;
    if (merged.level == level) return;
    ++counter;
  }
}

void ActionsCollector::Event(unsigned int status, unsigned int level) {
  switch (status) {
    case 2:
    case 4: {
      AggregateByLevel(level, level);
      ObjectSummary e;
      e.summary.threat = 1;
      e.summary.cured = 1;
      e.level = level;
      m_stack.push(e);
      break;
    }
    case 5:
    case 6:
      // Level 0 has nothing above it to fold into, and 0 - 1 would wrap to the largest unsigned
      // value.
      if (level > 0) AggregateByLevel(level, level - 1);
      else AggregateByLevel(0, 0);
      break;
    case 9:
    case 28:
      if (!m_stack.empty()) {
        m_stack.top().summary.threat = 0;
        m_stack.top().summary.cured = 1;
      }
      break;
    case 11:
      DeleteFold(level);
      break;
    default:
      break;
  }
}

void ActionsCollector::Action(unsigned long long actions) {
  if (m_stack.empty()) return;
  ObjectSummary& top = m_stack.top();
  if (actions & 0x2) top.summary.cured = 0;
  if (actions == 0 || (actions & 0x1)) top.summary.threat = 0;
}

ActionsCollector::operator ActionsSummary&() {
  AggregateByLevel(0, 0);
  // The stack is kept, since folding the same entry in twice changes nothing. A threat once in
  // m_total stays there until Reset.
  if (!m_stack.empty()) m_total = Aggregate(m_total, m_stack.top());
  VX_TRACE(1, "[actions_collector:" << __LINE__ << "] "
                                    << "ActionsCollector: result " << int(m_total.summary.threat)
                                    << int(m_total.summary.cured));
  return m_total.summary;
}

std::deque<ActionsCollector::ObjectSummary> ActionsCollector::Entries() const {
  auto copy = m_stack;
  std::deque<ObjectSummary> out;
  while (!copy.empty()) {
    out.push_front(copy.top());
    copy.pop();
  }
  return out;
}

}  // namespace Server
}  // namespace AvEngine
