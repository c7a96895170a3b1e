/*
 * Carries out a tree's writes, snapshot reads and state changes over a history of super versions
 * that handles share through `inner_`. Writers hold history_lock shared and insert into the newest
 * state's active memtable. A read picks the state that serves its snapshot and searches memtables
 * before tables. Rotation, clearing and publishing hold the lock exclusively to replace or append
 * the newest state, bump `latest` before letting go and scrub it afterwards. Publications also run
 * one at a time and write their version to disk before readers can see it.
 */
#include "ledra/tree.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "ledra/fatal.h"
#include "ledra/file.h"
#include "ledra/internal/helpers.h"
#include "ledra/version/version_file.h"

namespace ledra {
namespace {

std::atomic<std::uint64_t> tree_id_counter{0};

// Reduces internal entries to user key and value by moving both out of the item. Errors pass
// through as items, and either end can be read.
class KvAdapter final : public ItemIterator<Result<KvPair>> {
 public:
  explicit KvAdapter(std::unique_ptr<TreeIter> inner) : inner_(std::move(inner)) {}
  std::optional<Result<KvPair>> next() override { return map(inner_->next()); }
  std::optional<Result<KvPair>> next_back() override { return map(inner_->next_back()); }

 private:
  static std::optional<Result<KvPair>> map(std::optional<ResultItem> it) {
    if (!it) return std::nullopt;
    if (!*it) return Result<KvPair>(std::unexpected(std::move(it->error())));
    return Result<KvPair>(KvPair{std::move((*it)->key.user_key), std::move((*it)->value)});
  }
  std::unique_ptr<TreeIter> inner_;
};

// Keeps one owned pair alive in `held_` and hands out spans into it. The next successful step
// overwrites that pair, which is what ends the life of the earlier view.
class HeldKvViews final : public KvViewIter {
 public:
  explicit HeldKvViews(KvIter inner) : inner_(std::move(inner)) {}
  std::optional<Result<KvView>> next() override {
    if (done_) return std::nullopt;
    auto it = inner_->next();
    // Set on the end and on an error alike, so that after a failure the reader gets the end and
    // `inner_` is not called again.
    if (!it || !*it) done_ = true;
    if (!it) return std::nullopt;
    if (!*it) return Result<KvView>(std::unexpected(std::move(it->error())));
    held_ = std::move(**it);
    return Result<KvView>(KvView{held_.first.span(), held_.second.span()});
  }

 private:
  KvIter inner_;
  KvPair held_;
  bool done_ = false;
};

}  // namespace

KvViewIterPtr hold_views(KvIter it) { return std::make_unique<HeldKvViews>(std::move(it)); }

std::uint64_t get_next_tree_id() { return tree_id_counter.fetch_add(1); }

Tree::Inner::Inner(Config c, Version v)
    : history(std::move(v)),
      config(std::move(c)),
      stop_signal(std::make_shared<std::atomic<bool>>(false)),
      id(get_next_tree_id()) {}

// Takes the caller's id and leaves tree_id_counter alone. Ids are part of cache keys, so the
// caller must pass one that no other tree in the process uses.
Tree::Inner::Inner(Config c, Version v, std::uint64_t tree_id)
    : history(std::move(v)),
      config(std::move(c)),
      stop_signal(std::make_shared<std::atomic<bool>>(false)),
      id(tree_id) {}

// Runs once the last handle to the shared state is gone. The flag has shared ownership, so a
// holder can still read it after this object is destroyed.
Tree::Inner::~Inner() {
  tree_log()->debug("Dropping TreeInner");
  tree_log()->trace("Sending stop signal to compactors");
  stop_signal->store(true, std::memory_order_release);
}

Result<Tree> Tree::create_new(Config config) {
  if (auto r = create_private_dirs(config.path); !r) return std::unexpected(std::move(r.error()));
  std::error_code ec;
  // Writing v0 over an existing tree would point "current" away from its data.
  const auto current = config.path / kCurrentFileName;
  // A failed check counts as well: exists() returns false with `ec` set, and without the second
  // test a folder that could not be examined would pass for an empty one. When the file is there,
  // `ec` is clear and EEXIST is reported.
  if (std::filesystem::exists(current, ec) || ec) {
    return std::unexpected(IoError::from_errno(ec ? ec.value() : EEXIST, current.string()));
  }
  Version v0 = Version::create(0, config.tree_type());
  LEDRA_TRY(persist_version(config.path, v0));
  return Tree(std::make_shared<Inner>(std::move(config), std::move(v0)));
}

std::pair<std::uint64_t, std::uint64_t> Tree::write(const Slice& key, const Slice& value,
                                                    SeqNo seqno, ValueType type) {
  return append_entry(InternalValue::from_components(key, value, seqno, type));
}

std::pair<std::uint64_t, std::uint64_t> Tree::insert(const Slice& key, const Slice& value,
                                                     SeqNo seqno) {
  return write(key, value, seqno, ValueType::Value);
}

std::pair<std::uint64_t, std::uint64_t> Tree::remove(const Slice& key, SeqNo seqno) {
  // A removal is an insert with an empty value. Older values stay where they are and are hidden
  // because a lookup stops at the tombstone.
  return write(key, Slice(), seqno, ValueType::Tombstone);
}

std::pair<std::uint64_t, std::uint64_t> Tree::remove_weak(const Slice& key, SeqNo seqno) {
  return write(key, Slice(), seqno, ValueType::WeakTombstone);
}

std::pair<std::uint64_t, std::uint64_t> Tree::append_entry(const InternalValue& entry) {
  // Shared mode lets writers insert side by side; only a change of state shuts them out.
  std::shared_lock lock(inner_->history_lock);
  return inner_->history.latest().active_memtable->insert(entry);
}

std::pair<std::uint64_t, std::uint64_t> Tree::append(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> value,
                                                     SeqNo seqno, ValueType type) {
  if (key.empty()) fatal("key may not be empty");
  std::shared_lock lock(inner_->history_lock);
  return inner_->history.latest().active_memtable->insert(key, value, seqno, type);
}

SuperVersion Tree::get_version_for_snapshot(SeqNo seqno) const {
  return get_view_for_snapshot(seqno).first;
}

std::pair<SuperVersion, SeqNo> Tree::get_view_for_snapshot(SeqNo seqno) const {
  std::shared_lock lock(inner_->history_lock);
  const SuperVersions& h = inner_->history;
  // A state serves the snapshots above its own number. With 50 as the oldest state's number, a
  // read at 51 is served as asked, while a read at 50 or 40 has lost its state and moves up to the
  // visible number. Snapshot 0 is left out because it asks for the oldest state.
  if (seqno != 0 && h.history().front().seqno >= seqno) {
    // A read that took the visible number without holding a snapshot, and whose state was
    // dropped meanwhile: it reads as if it had started now. Visibility is raised under this
    // lock, so the state serving the visible number is still here.
    seqno = std::max(seqno, inner_->config.visible_seqno.get());
  }
  return {h.get_version_for_snapshot(seqno), seqno};
}

void Tree::refresh_slot(const LatestSlots::Entered& e) const {
  std::optional<SuperVersion> old;
  {
    std::shared_lock lock(inner_->history_lock);
    // The state and its epoch are taken in one hold of the lock and so belong together. read_view
    // trusts the copy for as long as the two epochs match.
    old = std::exchange(*e.state, inner_->history.latest());
    *e.epoch = inner_->latest.epoch();  // changes only under the lock held exclusively
  }
  // `old` goes here, outside the lock: it may hold the last handle of a dropped table.
}

Result<std::optional<InternalValue>> Tree::get_internal_entry(const Slice& key, SeqNo seqno) const {
  return read_view(seqno, [&](const SuperVersion& sv, SeqNo at) {
    return get_internal_entry_from_version(sv, key, at);
  });
}

// Searches from newest to oldest: active memtable, sealed memtables, then table levels from the
// top. The first hit settles the answer, so this order is what makes the newest entry win.
Result<std::optional<InternalValue>> Tree::get_internal_entry_from_version(const SuperVersion& sv,
                                                                           const Slice& key,
                                                                           SeqNo seqno) {
  // Turns a tombstone into "absent" after it has ended the search. Moving on to the next source
  // instead would bring back the value it deleted.
  auto decide = [](InternalValue v) -> std::optional<InternalValue> {
    if (v.is_tombstone()) return std::nullopt;
    return v;
  };
  // Computed once and shared by every memtable and table lookup below.
  const std::uint64_t hash = hash64(key.span());
  if (auto v = sv.active_memtable->get(key, seqno, hash)) return decide(std::move(*v));
  // rotate_memtable appends at the back, so the newest sealed memtable is found by walking
  // backwards.
  for (auto it = sv.sealed_memtables->rbegin(); it != sv.sealed_memtables->rend(); ++it) {
    if (auto v = (*it)->get(key, seqno, hash)) return decide(std::move(*v));
  }
  for (const auto& level : sv.version.levels()) {
    for (const auto& run : level->runs) {
      const VersionTable* t = run->table_for_key(key);
      if (t == nullptr) continue;
      // A read error ends the lookup. Going on could return an older value as if it were current.
      auto got = LEDRA_TRY(t->reader->get(key, seqno, hash));
      if (got) return decide(std::move(*got));
    }
  }
  return std::nullopt;
}

Result<std::optional<UserValue>> Tree::get(const Slice& key, SeqNo seqno) const {
  auto e = LEDRA_TRY(get_internal_entry(key, seqno));
  if (!e) return std::nullopt;
  return std::move(e->value);
}

KvIter Tree::range(const Bound& lo, const Bound& hi, SeqNo seqno, ReadOptions options) const {
  // `at` may be higher than `seqno` when the state asked for is gone, so the iterator must read at
  // `at`, the number that fits `sv`.
  auto [sv, at] = get_view_for_snapshot(seqno);
  return std::make_unique<KvAdapter>(TreeIter::create_range(std::move(sv), lo, hi, at, options));
}

KvIter Tree::prefix(const Slice& prefix, SeqNo seqno, ReadOptions options) const {
  auto [lo, hi] = prefix_bounds(prefix);
  return range(lo, hi, seqno, options);
}

KvViewIterPtr Tree::range_views(const Bound& lo, const Bound& hi, SeqNo seqno,
                                ReadOptions options) const {
  auto [sv, at] = get_view_for_snapshot(seqno);
  return ViewStream::create(std::move(sv), lo, hi, at, options);
}

KvViewIterPtr Tree::prefix_views(const Slice& prefix, SeqNo seqno, ReadOptions options) const {
  auto [lo, hi] = prefix_bounds(prefix);
  return range_views(lo, hi, seqno, options);
}

std::unique_ptr<TreeIter> Tree::create_internal_range(SuperVersion sv, const Bound& lo,
                                                      const Bound& hi, std::optional<SeqNo> seqno,
                                                      ReadOptions options) {
  return TreeIter::create_range(std::move(sv), lo, hi, seqno, options);
}

MemtablePtr Tree::rotate_memtable() {
  std::unique_lock lock(inner_->history_lock);
  const SuperVersion& latest = inner_->history.latest();
  if (latest.active_memtable->is_empty()) return nullptr;
  auto fresh = std::make_shared<Memtable>(inner_->memtable_id_counter.next());
  // Copies the list, not the memtables. States already given to readers share the old list, and
  // pushing into it would change what they see.
  auto sealed = std::make_shared<std::vector<MemtablePtr>>(*latest.sealed_memtables);
  // `latest` refers into the history, so this handle is taken before replace_latest changes the
  // entry.
  MemtablePtr old = latest.active_memtable;
  sealed->push_back(old);
  // Replaces the newest state under its old number: the same entries are readable as before, so no
  // new snapshot is needed.
  inner_->history.replace_latest(
      SuperVersion{std::move(fresh), std::move(sealed), latest.version, latest.seqno});
  // Bumped while the lock is still exclusive, so refresh_slot cannot pair the new epoch with the
  // old state. The scrub waits until after the unlock, since releasing copies may free what they
  // hold.
  inner_->latest.bump();
  lock.unlock();
  inner_->latest.scrub();
  tree_log()->trace("rotate: added memtable id={} to sealed memtables", old->id());
  return old;
}

std::uint64_t Tree::clear_active_memtable() {
  std::unique_lock lock(inner_->history_lock);
  const SuperVersion& latest = inner_->history.latest();
  if (latest.active_memtable->is_empty() && latest.sealed_memtables->empty()) return 0;
  // Adds up the active and sealed sizes: 300 active with 200 and 100 sealed returns 600.
  std::uint64_t dropped = latest.active_memtable->size();
  for (const auto& m : *latest.sealed_memtables) dropped += m->size();
  // The version and number stay as they were; only the memtables go. A reader that already holds
  // the old state keeps them alive until it finishes.
  inner_->history.replace_latest(SuperVersion{
      std::make_shared<Memtable>(inner_->memtable_id_counter.next()),
      std::make_shared<const std::vector<MemtablePtr>>(), latest.version, latest.seqno});
  inner_->latest.bump();
  lock.unlock();
  inner_->latest.scrub();
  tree_log()->trace("cleared active memtable");
  return dropped;
}

Result<SeqNo> Tree::publish(const Edit& edit, std::optional<SeqNo> gc_watermark) {
  std::lock_guard serial(inner_->publish_lock);
  // A version write costs several syncs: done while writers go on, so that a flush or a
  // compaction does not halt them. Publications are serialized, so only memtables can change
  // before the append: seals, which the append keeps.
  std::optional<SuperVersion> next;
  // Remembers which sealed memtables the edit saw. Without it, one the edit dropped could not be
  // told from one sealed after the edit ran.
  SealedMemtables base_sealed;
  {
    std::shared_lock lock(inner_->history_lock);
    const SuperVersion& latest = inner_->history.latest();
    next.emplace(LEDRA_TRY(edit(latest)));
    // The append below takes the active memtable from the state that is newest by then, so a
    // replacement made by the edit would be lost without notice.
    if (next->active_memtable != latest.active_memtable) {
      fatal("publish: an edit that replaces the active memtable needs publish_with_seqno");
    }
    base_sealed = latest.sealed_memtables;
  }
  LEDRA_TRY(persist_version(inner_->config.path, next->version));
  // Suppose the edit saw A and B sealed and kept only B, and C was sealed during the version
  // write. A was seen and dropped, so it goes; B was kept; C was not seen, so it stays. The new
  // list is B, C.
  auto kept = [&](const MemtablePtr& m) {
    const bool was_sealed =
        std::find(base_sealed->begin(), base_sealed->end(), m) != base_sealed->end();
    return !was_sealed || std::find(next->sealed_memtables->begin(), next->sealed_memtables->end(),
                                    m) != next->sealed_memtables->end();
  };
  SeqNo s = 0;
  std::vector<SuperVersion> retired;
  {
    std::unique_lock order(*inner_->config.write_order_lock);
    std::unique_lock lock(inner_->history_lock);
    const SuperVersion& latest = inner_->history.latest();
    auto sealed = std::make_shared<std::vector<MemtablePtr>>();
    // Starts from the newest list and not the edit's, so memtables cleared during the version
    // write do not come back.
    for (const auto& m : *latest.sealed_memtables) {
      if (kept(m)) sealed->push_back(m);
    }
    s = inner_->config.seqno_counter.next();
    // The active memtable is read again here because a rotation may have replaced it since the
    // edit.
    inner_->history.append(
        SuperVersion{latest.active_memtable, std::move(sealed), std::move(next->version), s});
    inner_->latest.bump();
    // Reads see numbers strictly below their snapshot, so a state numbered 7 becomes visible at 8.
    // Raising this inside history_lock is what get_view_for_snapshot relies on for its fallback.
    inner_->config.visible_seqno.fetch_max(s + 1);
    // The number is drawn and visible by now, and dropping old states needs only the history lock.
    order.unlock();
    if (gc_watermark) {
      if (auto r = inner_->history.retire(inner_->config.path, *gc_watermark, retired); !r) {
        // The new state is already in place, so returning an error here would wrongly tell the
        // caller that nothing was published.
        tree_log()->warn("Version GC failed: {}", r.error().debug());
      }
    }
  }
  inner_->latest.scrub();
  // Dropped states are destroyed after history_lock is released, as they may hold the last handles
  // of tables and that work would stall readers and writers.
  retired.clear();
  return s;
}

// Both locks are held across the edit and the version write, so no memtable can be sealed in
// between and the edit's state is appended as it stands. The price is that writers wait for the
// disk.
Result<SeqNo> Tree::publish_with_seqno(const SeqnoEdit& edit, std::optional<SeqNo> gc_watermark) {
  std::lock_guard serial(inner_->publish_lock);
  std::vector<SuperVersion> retired;
  // The lambda confines the locks: each way out, early error returns included, releases them
  // before the scrub and the clearing of `retired`.
  auto published = [&]() -> Result<SeqNo> {
    std::lock_guard order(*inner_->config.write_order_lock);
    std::unique_lock lock(inner_->history_lock);
    // Drawn before the edit runs, so a failed edit or version write leaves this number unused.
    const SeqNo s = inner_->config.seqno_counter.next();
    tree_log()->trace("Next version seqno={}", s);
    SuperVersion next = LEDRA_TRY(edit(inner_->history.latest(), s));
    // Overrides whatever number the edit filled in, which is why clear() can pass 0.
    next.seqno = s;
    LEDRA_TRY(persist_version(inner_->config.path, next.version));
    inner_->history.append(std::move(next));
    inner_->latest.bump();
    inner_->config.visible_seqno.fetch_max(s + 1);
    if (gc_watermark) {
      if (auto r = inner_->history.retire(inner_->config.path, *gc_watermark, retired); !r) {
        tree_log()->warn("Version GC failed: {}", r.error().debug());
      }
    }
    return s;
  }();
  // Readers' copies of the state just replaced go now, not at their next read.
  if (published) inner_->latest.scrub();
  retired.clear();
  return published;
}

Result<void> Tree::clear() {
  // Publishes an empty version with the next id, 5 after 4, along with fresh memtables. No
  // watermark is given, so this call retires no older states and earlier snapshots keep their
  // data.
  auto published = publish_with_seqno([&](const SuperVersion& latest,
                                          SeqNo) -> Result<SuperVersion> {
    return SuperVersion{std::make_shared<Memtable>(inner_->memtable_id_counter.next()),
                        std::make_shared<const std::vector<MemtablePtr>>(),
                        Version::create(latest.version.id() + 1, inner_->config.tree_type()), 0};
  });
  if (!published) return std::unexpected(std::move(published.error()));
  return {};
}

MemtablePtr Tree::active_memtable() const {
  std::shared_lock lock(inner_->history_lock);
  return inner_->history.latest().active_memtable;
}

Version Tree::current_version() const {
  std::shared_lock lock(inner_->history_lock);
  return inner_->history.latest_version();
}

std::size_t Tree::sealed_memtable_count() const {
  std::shared_lock lock(inner_->history_lock);
  return inner_->history.latest().sealed_memtables->size();
}

std::uint64_t Tree::sealed_memtable_bytes() const {
  std::shared_lock lock(inner_->history_lock);
  std::uint64_t bytes = 0;
  for (const auto& m : *inner_->history.latest().sealed_memtables) bytes += m->size();
  return bytes;
}

std::size_t Tree::l0_run_count() const {
  // Read in place: every write asks, and a copy of the version costs two atomic counts.
  std::shared_lock lock(inner_->history_lock);
  const Version& v = inner_->history.latest_version();
  // A version without levels counts as zero runs; level(0) is not touched then.
  return v.levels().empty() ? 0 : v.level(0).runs.size();
}

std::optional<SeqNo> Tree::get_highest_memtable_seqno() const {
  // Copies the handles under the lock and walks the memtables outside it. The copy keeps them
  // alive even if they are flushed or cleared in the meantime.
  const SuperVersion sv = [&] {
    std::shared_lock lock(inner_->history_lock);
    return inner_->history.latest_copy();
  }();
  std::optional<SeqNo> out = sv.active_memtable->get_highest_seqno();
  for (const auto& m : *sv.sealed_memtables) {
    auto s = m->get_highest_seqno();
    if (s && (!out || *s > *out)) out = s;
  }
  return out;
}

std::optional<SeqNo> Tree::get_highest_persisted_seqno() const {
  return current_version().highest_persisted_seqno();
}

std::optional<SeqNo> Tree::get_highest_seqno() const {
  // The memtables have to be asked first. If a flush lands between the two calls, its entries were
  // already counted here; in the opposite order they could be missed by both.
  auto m = get_highest_memtable_seqno();
  auto p = get_highest_persisted_seqno();
  if (!m) return p;
  if (!p) return m;
  return std::max(*m, *p);
}

std::unique_lock<std::mutex> Tree::get_flush_lock() const {
  return std::unique_lock(inner_->flush_lock);
}

std::unique_lock<std::shared_mutex> Tree::get_version_history_lock() const {
  return std::unique_lock(inner_->history_lock);
}

const SuperVersion& Tree::latest_super_version(
    const std::unique_lock<std::shared_mutex>& held) const {
  // Comparing the mutex also catches a guard taken from another tree. The returned reference may
  // be used only while the guard is held.
  if (!held.owns_lock() || held.mutex() != &inner_->history_lock) {
    fatal("version history lock should be held");
  }
  return inner_->history.latest();
}

Result<void> Tree::maintenance(SeqNo gc_watermark) {
  std::vector<SuperVersion> retired;
  std::unique_lock lock(inner_->history_lock);
  auto r = inner_->history.retire(inner_->config.path, gc_watermark, retired);
  // Unlocks before the retired states are destroyed, as in publish. Here a failure to retire is
  // returned to the caller and not just logged.
  lock.unlock();
  retired.clear();
  return r;
}

}  // namespace ledra
