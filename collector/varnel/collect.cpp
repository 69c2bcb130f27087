#include "varnel/collect.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "varnel/store.h"

namespace varnel {
namespace fs = std::filesystem;

namespace {

CodexState state_of(const FileEntry& e, const StringPool& pool) {
  CodexState s;
  s.session_id = pool.at(e.session);
  s.parent_id = pool.at(e.parent);
  s.model = pool.at(e.model);
  s.place = pool.at(e.place);
  s.seen_meta = e.seen_meta;
  s.has_prev = e.has_prev;
  s.prev_total = e.prev_total;
  return s;
}

FileEntry fresh_entry(const FoundFile& f) {
  FileEntry e;
  e.rel = f.rel;
  e.dev = f.dev;
  e.ino = f.ino;
  e.size = f.size;
  e.mtime_ns = f.mtime_ns;
  return e;
}

bool same_identity(const FileEntry& e, const FoundFile& f) {
  return e.dev == f.dev && e.ino == f.ino && e.size == f.size && e.mtime_ns == f.mtime_ns;
}

// Files in an order where a fork comes after the session it was forked
// from, so that its copies are known as such when it is counted.
std::vector<std::size_t> parents_first(const std::vector<FileEntry>& files) {
  std::unordered_map<std::uint32_t, std::uint32_t> parent_of;
  for (const auto& f : files)
    if (f.session != 0 && f.parent != 0) parent_of.emplace(f.session, f.parent);
  std::vector<std::pair<int, std::size_t>> order;
  order.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    int depth = 0;
    std::uint32_t s = files[i].parent;
    while (s != 0 && depth < 64) {
      ++depth;
      auto it = parent_of.find(s);
      s = it == parent_of.end() ? 0 : it->second;
    }
    order.emplace_back(depth, i);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::size_t> out;
  out.reserve(order.size());
  for (const auto& [d, i] : order) out.push_back(i);
  return out;
}

void note_skips(const Source& source, const std::vector<FileEntry>& files, Diagnostics& diag) {
  for (const auto& e : files) {
    if (e.malformed + e.not_utf8 == 0) continue;
    diag.malformed_lines += e.malformed;
    diag.non_utf8_lines += e.not_utf8;
    ++diag.files_with_skips;
    std::string d = (source.root / e.rel).string() + ": ";
    if (e.malformed) d += std::to_string(e.malformed) + " malformed";
    if (e.malformed && e.not_utf8) d += ", ";
    if (e.not_utf8) d += std::to_string(e.not_utf8) + " not UTF-8";
    d += e.malformed + e.not_utf8 == 1 ? " line" : " lines";
    if (e.first_bad_line) d += " (first at line " + std::to_string(e.first_bad_line) + ")";
    diag.details.push_back(d);
  }
}

struct Attempt {
  bool damaged = false;  // the record log failed its checks: start again without it
};

SourceData collect_once(const Source& src, const CollectOptions& opt, Diagnostics& diag, ScanReport& rep,
                        SourceStore* store, bool trust_cache, Attempt& attempt) {
  Diagnostics local;  // merged into `diag` only when this attempt stands
  std::optional<Index> old;
  if (store && trust_cache) {
    if (auto loaded = store->load_index(); loaded && store->open_log(loaded->log_gen, loaded->log_count))
      old = std::move(*loaded);
  }
  rep = ScanReport{};
  rep.cache_used = old.has_value();
  Index ix = old ? std::move(*old) : Index{};

  std::vector<FoundFile> found = discover_files(src, local);
  rep.files = found.size();

  // Match what is on disk with what the cache knows: both lists are in path
  // order, so one pass pairs them.
  if (!std::is_sorted(ix.files.begin(), ix.files.end(),
                      [](const FileEntry& a, const FileEntry& b) { return a.rel < b.rel; }))
    std::sort(ix.files.begin(), ix.files.end(), [](const FileEntry& a, const FileEntry& b) { return a.rel < b.rel; });
  std::vector<std::optional<std::size_t>> same_path(found.size());
  std::vector<bool> path_kept(ix.files.size(), false);
  for (std::size_t i = 0, k = 0; i < found.size(); ++i) {
    while (k < ix.files.size() && ix.files[k].rel < found[i].rel) ++k;
    if (k < ix.files.size() && ix.files[k].rel == found[i].rel) {
      same_path[i] = k;
      path_kept[k] = true;
    }
  }
  // Entries whose path is gone, by inode: a moved file is the same file.
  std::unordered_multimap<std::uint64_t, std::size_t> gone_by_ino;
  for (std::size_t k = 0; k < ix.files.size(); ++k)
    if (!path_kept[k]) gone_by_ino.emplace(ix.files[k].ino, k);

  bool recount = !old;  // records must go away, or no sound cache: count everything again
  bool changed = !old;
  std::vector<bool> used(ix.files.size(), false);
  std::vector<FileEntry> files;
  files.reserve(found.size());
  std::vector<ParseJob> jobs;
  for (std::size_t fi = 0; fi < found.size(); ++fi) {
    FoundFile& f = found[fi];
    std::optional<std::size_t> prior = same_path[fi];
    if (!prior) {
      auto [lo, hi] = gone_by_ino.equal_range(f.ino);
      for (auto it2 = lo; it2 != hi; ++it2)
        if (!used[it2->second] && same_identity(ix.files[it2->second], f)) {
          prior = it2->second;
          changed = true;
          break;
        }
    }
    if (prior && same_identity(ix.files[*prior], f)) {
      used[*prior] = true;
      files.push_back(std::move(ix.files[*prior]));
      if (files.back().rel != f.rel) files.back().rel = std::move(f.rel);
      continue;
    }
    changed = true;
    ParseJob job;
    job.entry = files.size();
    FileEntry e = fresh_entry(f);
    if (prior) {
      FileEntry& p = ix.files[*prior];
      std::uint64_t head = 0, tail = 0;
      if (p.dev == f.dev && p.ino == f.ino && f.size >= p.size && p.parsed <= f.size &&
          edge_hashes(src.root / f.rel, p.parsed, head, tail) && head == p.head_hash && tail == p.tail_hash) {
        // Grown at the end: keep what was read and go on from there.
        used[*prior] = true;
        job.offset = p.parsed;
        job.lines_before = p.lines;
        job.state = state_of(p, ix.strings);
        e.parsed = p.parsed;
        e.lines = p.lines;
        e.malformed = p.malformed;
        e.not_utf8 = p.not_utf8;
        e.first_bad_line = p.first_bad_line;
        e.session = p.session;
        e.parent = p.parent;
        e.ranges = std::move(p.ranges);
      }
    }
    job.bytes = f.size - e.parsed;
    files.push_back(std::move(e));
    jobs.push_back(std::move(job));
  }
  for (std::size_t i = 0; i < ix.files.size(); ++i)
    if (!used[i]) {
      changed = true;
      if (!ix.files[i].ranges.empty()) recount = true;  // deleted, or to be read again from the start
    }

  run_parse_jobs(src, files, jobs, opt.threads, opt.progress);

  // Fold the results in.
  std::vector<std::vector<RawRecord>> fresh(files.size());
  std::vector<bool> drop(files.size(), false);
  for (auto& j : jobs) {
    FileEntry& e = files[j.entry];
    FileParse& r = j.result;
    if (r.unreadable) {
      ++local.unreadable_files;
      local.details.push_back((src.root / e.rel).string() + ": " + r.error);
      drop[j.entry] = true;
      if (!e.ranges.empty()) recount = true;
      continue;
    }
    ++rep.files_read;
    rep.bytes_read += r.end_offset - j.offset;
    std::vector<std::uint32_t> map(r.strings.size());
    for (std::size_t i = 0; i < r.strings.size(); ++i) map[i] = ix.strings.intern(r.strings[i]);
    for (auto& rec : r.records) {
      rec.model = map[rec.model];
      rec.place = map[rec.place];
    }
    fresh[j.entry] = std::move(r.records);
    e.parsed = r.end_offset;
    e.lines = r.lines;
    if (r.first_bad_line && !e.first_bad_line) e.first_bad_line = r.first_bad_line;
    e.malformed += r.malformed;
    e.not_utf8 += r.not_utf8;
    e.session = ix.strings.intern(r.codex.session_id);
    e.parent = ix.strings.intern(r.codex.parent_id);
    e.model = ix.strings.intern(r.codex.model);
    e.place = ix.strings.intern(r.codex.place);
    e.seen_meta = r.codex.seen_meta;
    e.has_prev = r.codex.has_prev;
    e.prev_total = r.codex.prev_total;
    if (j.edges_ok) {
      e.head_hash = j.head;
      e.tail_hash = j.tail;
    } else {
      e.size = ~0ull;  // cannot vouch for what was read: read it all again next time
    }
  }
  if (std::find(drop.begin(), drop.end(), true) != drop.end()) {
    std::vector<FileEntry> kept;
    std::vector<std::vector<RawRecord>> kept_fresh;
    for (std::size_t i = 0; i < files.size(); ++i)
      if (!drop[i]) {
        kept.push_back(std::move(files[i]));
        kept_fresh.push_back(std::move(fresh[i]));
      }
    files = std::move(kept);
    fresh = std::move(kept_fresh);
  }

  // The ledger's base, from its own file (or none without a cache).
  auto base_ledger = [&]() -> std::optional<std::span<const LedgerEntry>> {
    if (!store || !old) return std::span<const LedgerEntry>();
    auto ids = store->ids(ix.ids_gen, ix.ids_count, ix.ids_sum);
    if (!ids) return std::nullopt;
    return *ids;
  };

  // A session that others were forked from got new events: were they
  // counted already as a fork's own? Then only a recount puts them right.
  if (!recount && src.kind == Tool::kCodex) {
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
    for (const auto& e : files)
      if (e.parent != 0 && e.parent != e.session) children[e.parent].push_back(e.session);
    std::optional<Ledger> probe;
    for (std::size_t i = 0; i < files.size() && !recount; ++i) {
      auto it = children.find(files[i].session);
      if (it == children.end() || fresh[i].empty()) continue;
      if (!probe) {
        const auto base_ids = base_ledger();
        if (!base_ids) {
          attempt.damaged = true;
          return SourceData{};
        }
        probe.emplace(src.kind, [](std::uint64_t) -> const RawRecord& { std::abort(); });
        probe->load(*base_ids, ix.delta);
      }
      for (const auto& r : fresh[i]) {
        for (std::uint32_t child : it->second)
          if (probe->counts(codex_event_id(ix.strings.at(child), r.fingerprint))) recount = true;
        if (recount) break;
      }
    }
  }

  SourceData out;
  std::vector<RawRecord> all;      // a recount: every record, in file order
  std::vector<RawRecord> pending;  // an update: the records added to the log
  const std::uint64_t base = ix.log_count;
  auto fetch = [&](std::uint64_t n) -> const RawRecord& {
    static const RawRecord none{};
    if (recount) return n < all.size() ? all[n] : none;
    if (n >= base) return pending[n - base];
    const RawRecord* r = store ? store->record(n) : nullptr;
    if (!r) {
      attempt.damaged = true;
      return none;
    }
    return *r;
  };
  Ledger ledger(src.kind, fetch);
  Aggregates agg;
  bool rebase = false;  // write a new ledger base

  if (recount) {
    rep.recounted = true;
    // Every record of every file, old ones from the log; strings that are
    // no longer used are dropped on the way.
    std::uint64_t expected = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      for (const auto& range : files[i].ranges) expected += range.count;
      expected += fresh[i].size();
    }
    all.reserve(expected);
    StringPool strings;
    std::vector<std::uint32_t> remap(ix.strings.size(), UINT32_MAX);
    auto keep = [&](std::uint32_t& i) {
      if (i == 0) return;
      if (remap[i] == UINT32_MAX) remap[i] = strings.intern(ix.strings.at(i));
      i = remap[i];
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
      FileEntry& e = files[i];
      const std::uint64_t first = all.size();
      for (const auto& range : e.ranges)
        for (std::uint64_t n = range.first; n < range.first + range.count; ++n) {
          const RawRecord* r = store ? store->record(n) : nullptr;
          if (!r) {
            attempt.damaged = true;
            return out;
          }
          all.push_back(*r);
        }
      all.insert(all.end(), fresh[i].begin(), fresh[i].end());
      std::vector<RawRecord>().swap(fresh[i]);
      for (std::uint64_t n = first; n < all.size(); ++n) {
        keep(all[n].model);
        keep(all[n].place);
      }
      keep(e.session);
      keep(e.parent);
      keep(e.model);
      keep(e.place);
      e.ranges.clear();
      if (all.size() > first) e.ranges.push_back({first, all.size() - first});
    }
    ix.strings = std::move(strings);
    for (std::size_t i : parents_first(files)) {
      const std::string& parent = ix.strings.at(files[i].parent);
      for (const auto& range : files[i].ranges)
        for (std::uint64_t n = range.first; n < range.first + range.count; ++n) ledger.apply(all[n], n, parent, agg);
    }
    ix.log_gen += 1;
    ix.log_count = all.size();
    ix.aggregates = agg.sorted();
    rebase = true;
    changed = true;
  } else if (std::any_of(fresh.begin(), fresh.end(), [](const auto& v) { return !v.empty(); })) {
    const auto base_ids = base_ledger();
    if (!base_ids) {
      attempt.damaged = true;
      return out;
    }
    ledger.load(*base_ids, std::move(ix.delta));
    agg.load(ix.aggregates);
    for (std::size_t i : parents_first(files)) {
      if (fresh[i].empty()) continue;
      FileEntry& e = files[i];
      const std::string& parent = ix.strings.at(e.parent);
      for (const auto& r : fresh[i]) {
        const std::uint64_t n = base + pending.size();
        pending.push_back(r);
        if (!e.ranges.empty() && e.ranges.back().first + e.ranges.back().count == n) ++e.ranges.back().count;
        else e.ranges.push_back({n, 1});
        ledger.apply(pending.back(), n, parent, agg);
        if (attempt.damaged) return out;
      }
    }
    ix.log_count = base + pending.size();
    ix.delta = ledger.delta();
    // A delta grown large is folded into a new base, so that the index
    // stays small and most runs rewrite only the index.
    rebase = ix.delta.size() > ledger.base_size() / 8 + 4096;
    ix.aggregates = agg.sorted();
  } else if (opt.want_records) {
    const auto base_ids = base_ledger();
    if (!base_ids) {
      attempt.damaged = true;
      return out;
    }
    ledger.load(*base_ids, std::move(ix.delta));
    ix.delta = ledger.delta();
  }
  ix.files = std::move(files);
  std::vector<LedgerEntry> everything;
  if (rebase || opt.want_records) everything = ledger.all();

  if (opt.want_records) {
    for (const auto& e : everything)
      if (!e.copy()) out.records.push_back(fetch(e.number()));
    if (attempt.damaged) return out;
    std::sort(out.records.begin(), out.records.end(), [](const RawRecord& a, const RawRecord& b) {
      if (a.ts_ms != b.ts_ms) return a.ts_ms < b.ts_ms;
      return a.id.hi != b.id.hi ? a.id.hi < b.id.hi : a.id.lo < b.id.lo;
    });
  }

  if (store && changed) {
    auto saved = recount ? store->write_log(ix.log_gen, all) : store->append_log(ix.log_gen, base, pending);
    if (saved && rebase) {
      if (const auto sum = store->write_ids(ix.ids_gen + 1, everything); !sum) {
        saved = brindlewick::fail(sum.error());
      } else {
        ix.ids_gen += 1;
        ix.ids_count = everything.size();
        ix.ids_sum = *sum;
        ix.delta.clear();
      }
    }
    if (saved) saved = store->write_index(ix);
    rep.cache_written = saved.has_value();
    if (!saved) local.cache_problem = saved.error();
    if (saved && recount) store->remove_logs_except(ix.log_gen);
    if (saved && rebase) store->remove_ids_except(ix.ids_gen);
  }
  note_skips(src, ix.files, local);
  diag.merge(local);
  out.strings = std::move(ix.strings);
  out.aggregates = std::move(ix.aggregates);
  return out;
}

}  // namespace

SourceData collect_source(const Source& source, const CollectOptions& options, Diagnostics& diag,
                          ScanReport* report) {
  ScanReport local;
  ScanReport& rep = report ? *report : local;
  std::unique_ptr<SourceStore> store;
  if (!options.cache_dir.empty()) {
    store = std::make_unique<SourceStore>(options.cache_dir, source);
    if (auto locked = store->lock(); !locked) {
      if (diag.cache_problem.empty()) diag.cache_problem = locked.error();
      store.reset();
    }
  }
  Attempt attempt;
  SourceData data = collect_once(source, options, diag, rep, store.get(), true, attempt);
  if (attempt.damaged) {
    // The record log is damaged: count everything from the logs again.
    if (store) store->close_log();
    Attempt again;
    data = collect_once(source, options, diag, rep, store.get(), false, again);
  }
  return data;
}

}  // namespace varnel
