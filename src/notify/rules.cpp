/*
 * Turns raise, clear and acknowledgement notes into the messages of one channel. OnNote keeps the
 * state of each matching alarm in tracked_ under its key and queues follow-ups in ready_, but
 * sends nothing itself. Tick collects what is due from both, then runs it through a flood limit
 * that parks the surplus in held_ until a later Tick. None of this state has a lock, so calls to
 * OnNote and Tick must not overlap.
 */
#include "notify/rules.h"

#include <algorithm>

namespace torvane {

bool GlobMatch(const std::string& p, const std::string& t) {
  size_t pi = 0, ti = 0, star = std::string::npos, mark = 0;
  while (ti < t.size()) {
    // On a mismatch the scan returns to the latest star and lets it take one more character. With
    // "a*c" and "abcc", the first c ends the pattern too early, so the star grows to "bc" and the
    // last c matches.
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool NotifyRules::Matches(const AlarmNote& n) const {
  const bool comm = n.kind == "comm" || n.kind == "disk";
  if (comm && !s_.comm) return false;
  if (!s_.boilers.empty() && n.key != "line" && n.kind != "disk") {
    // The boiler is the part of the key before the first underscore, "b1" for "b1_temp"; a key
    // without one is compared whole.
    const std::string boiler = n.key.substr(0, n.key.find('_'));
    if (std::find(s_.boilers.begin(), s_.boilers.end(), boiler) == s_.boilers.end()) return false;
  }
  if (!s_.keys.empty() && !comm) {
    bool any = false;
    for (const std::string& k : s_.keys) any = any || GlobMatch(k, n.key);
    if (!any) return false;
  }
  return true;
}

bool NotifyRules::InHours(int minuteOfDay) const {
  if (s_.hoursFrom < 0) return true;
  if (s_.hoursFrom < s_.hoursTo) return minuteOfDay >= s_.hoursFrom && minuteOfDay < s_.hoursTo;
  // From 1320 to 360, minute 1380 passes and 360 does not. Equal bounds also land here and allow
  // the whole day.
  return minuteOfDay >= s_.hoursFrom || minuteOfDay < s_.hoursTo;  // across midnight
}

void NotifyRules::OnNote(const AlarmNote& n) {
  if (!Matches(n)) return;
  NotifyItem item = ItemOf(n);
  auto it = tracked_.find(n.key);
  switch (n.change) {
    case AlarmNote::Change::kRaise: {
      Tracked t;
      t.raise = item;
      t.due = item.raised + s_.delaySeconds;
      // A new raise of the same key replaces the old entry, so its delay and reminder count start
      // over.
      tracked_[n.key] = std::move(t);
      break;
    }
    case AlarmNote::Change::kClear:
      if (it == tracked_.end()) return;
      if (!it->second.sent) {
        tracked_.erase(it);  // gone within the quiet delay: nobody needs to hear of it
        return;
      }
      if (s_.clear) ready_.push_back(item);
      it->second.cleared = true;
      break;
    case AlarmNote::Change::kAck:
      if (it == tracked_.end()) return;
      if (it->second.sent && s_.ack) ready_.push_back(item);
      tracked_.erase(it);  // seen: no reminders, and an unsent raise stays unsent
      break;
  }
}

std::vector<NotifyMessage> NotifyRules::Tick(int64_t now, int minuteOfDay) {
  std::vector<NotifyItem> due;
  const bool hours = InHours(minuteOfDay);
  // Follow-ups of what was sent keep their order; outside the hours they go.
  if (hours) due = std::move(ready_);
  ready_.clear();
  std::vector<std::pair<int64_t, NotifyItem>> raises;
  for (auto& [key, t] : tracked_) {
    (void)key;
    // A cleared alarm not yet acknowledged stays known for the
    // acknowledgement's follow-up, with no more reminders.
    if (t.cleared) continue;
    if (!hours) continue;
    // A raise that falls due outside the hours stays unsent and goes at the first Tick inside
    // them, unless it is cleared or acknowledged before.
    if (!t.sent && now >= t.due) {
      t.sent = true;
      t.nextRepeat = now + int64_t{s_.repeatMinutes} * 60;
      raises.emplace_back(t.raise.raised, t.raise);
    } else if (t.sent && s_.repeatMinutes > 0 && t.repeats < s_.repeatMax && now >= t.nextRepeat) {
      ++t.repeats;
      // Counted from now rather than from the missed time, so a late Tick brings one reminder and
      // no burst.
      t.nextRepeat = now + int64_t{s_.repeatMinutes} * 60;
      NotifyItem r = t.raise;
      r.change = "repeat";
      r.repeat = t.repeats;
      r.at = now;
      raises.emplace_back(now, std::move(r));
    }
  }
  std::stable_sort(raises.begin(), raises.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Raises before the follow-ups of this pass (a raise and its clear in one
  // pass come in that order).
  std::vector<NotifyItem> items;
  for (auto& r : raises) items.push_back(std::move(r.second));
  for (auto& d : due) items.push_back(std::move(d));

  std::vector<NotifyMessage> out;
  const auto message = [&](std::vector<NotifyItem> list) {
    NotifyMessage m;
    m.event = list.size() == 1 ? "alarm" : "group";
    m.created = now;
    m.items = std::move(list);
    out.push_back(std::move(m));
    recent_.push_back(now);
  };
  while (!recent_.empty() && recent_.front() <= now - kFloodWindowSeconds) recent_.pop_front();
  // While a hold runs, new items only join held_; the first Tick at or after holdUntil_ sends them
  // as one message.
  if (holdUntil_ > now) {
    held_.insert(held_.end(), items.begin(), items.end());
    return out;
  }
  if (!held_.empty()) {
    message(std::move(held_));
    held_.clear();
    holdUntil_ = 0;
  }
  if (items.size() >= kFloodCount) {
    message(std::move(items));
    holdUntil_ = now + kFloodHoldSeconds;
    return out;
  }
  for (NotifyItem& i : items) {
    // With three messages in the window and two items here, the first goes out as the fourth and
    // the second starts a 30 second hold.
    if (holdUntil_ > now || recent_.size() >= kFloodCount) {
      if (holdUntil_ <= now) holdUntil_ = now + kFloodHoldSeconds;
      held_.push_back(std::move(i));
    } else {
      message({std::move(i)});
    }
  }
  return out;
}

}  // namespace torvane
