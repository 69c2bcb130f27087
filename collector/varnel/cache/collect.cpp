// Counting one source with its cache: which files to read again, the parse
// jobs, the record log and the ledger brought up to date, and a recount from
// nothing when the cache turns out damaged. Separate from the readers, which
// know one log format each and nothing of what was kept.

#include "varnel/cache/collect.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "varnel/cache/history.h"
#include "varnel/cache/store.h"
#include "varnel/logs/reader.h"

namespace varnel {
namespace fs = std::filesystem;

namespace {

// An index this large takes longer to decode than a thread to start.
constexpr std::uint64_t kDecodeAsideFrom = 64 << 10;

CodexState state_of(const FileEntry& e, const StringPool& pool) {
  CodexState s;
  s.session_id = pool.at(e.session);
  s.parent_id = pool.at(e.parent);
  if (const CarriedState* c = e.carried.get()) {
    s.model = pool.at(c->model);
    s.place = pool.at(c->place);
    s.seen_meta = c->seen_meta;
    s.has_prev = c->has_prev;
    s.prev_total = c->prev_total;
    s.limits = c->limits;
  }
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

// One attempt at counting a source. Each step below is one stage of it, in
// the order run() takes them.
class Collection {
 public:
  Collection(const Source& src, const CollectOptions& opt, SourceStore* store, HistoryStore* history,
             std::vector<std::string>& notes, ScanReport& rep)
      : src_(src),
        opt_(opt),
        store_(store),
        history_(history),
        notes_(notes),
        rep_(rep),
        ledger_(
            src.kind, [this](std::uint64_t n) -> const RawRecord& { return fetch(n); },
            [this](const RawRecord& r, std::uint64_t n) {
              return recount_ && n < hist_weights_.size() && hist_weights_[n] == weight_key(r);
            }) {}
  // The ledger calls back into it.
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  // Nothing when the record log or the ledger base turned out damaged: the
  // caller starts again without them.
  std::optional<SourceData> run(bool trust_cache, Diagnostics& diag) {
    std::vector<FoundFile> found;
    {
      // The walk costs mostly the kernel's time and decoding the index this
      // process's own: a large index is decoded beside the walk.
      std::optional<brindlewick::Result<Index>> loaded;
      std::jthread decoder;
      if (store_ && trust_cache) {
        if (opt_.threads > 1 && store_->index_size() >= kDecodeAsideFrom)
          decoder = std::jthread([this, &loaded] { loaded = store_->load_index(); });
        else loaded = store_->load_index();
      }
      found = discover_files(src_, local_, opt_.threads);
      if (decoder.joinable()) decoder.join();
      open_cache(std::move(loaded));
    }
    // The history is not as the counts took it in (begun anew, set aside, or
    // added to by a run without this cache): count everything again.
    if (history_ && have_cache_ && (ix_.history != history_->mark() || history_->uncommitted()))
      recount_ = changed_ = true;
    tiers_.use(&ix_.strings);
    // Sums split by other thresholds than those in force are counted again, from the record log.
    if (have_cache_ && !thresholds_hold()) recount_ = changed_ = true;
    if (src_.kind == Tool::kClaudeCode) agg_.recent = &recent_;
    agg_.tiers = &tiers_;
    plan_reads(std::move(found));
    // Known to be a recount before anything is read: every file's records go
    // straight into the new log and the counts as its read is taken, in file
    // order, and none are held.
    const bool streamed = recount_;
    if (streamed) begin_recount();
    else fresh_.assign(files_.size(), {});
    drop_.assign(files_.size(), false);
    run_parse_jobs(src_, files_, jobs_, opt_.threads, opt_.shared_from, opt_.progress,
                   [this, streamed](ParseJob& job, FileParse& r) { take(job, r, streamed); });
    std::vector<ParseJob>().swap(jobs_);
    if (streamed && !emit_until(files_.size())) return std::nullopt;
    drop_unreadable();
    if (!recount_ && src_.kind == Tool::kCodex && !check_forks()) return std::nullopt;
    base_ = ix_.log_count;
    if (recount_) {
      if (!streamed) {
        // Found out only now: what was read this run is still at hand.
        begin_recount();
        if (!emit_until(files_.size())) return std::nullopt;
      }
      if (!finish_recount()) return std::nullopt;
      // Mapped, the counted records are read far faster than one by one from the file.
      if (store_ && written_ && (history_ || opt_.want_records) && store_->open_log(ix_.log_gen, ix_.log_count))
        mapped_recount_ = true;
    } else if (std::any_of(fresh_.begin(), fresh_.end(), [](const auto& v) { return !v.empty(); })) {
      if (!count_fresh()) return std::nullopt;
    } else if (opt_.want_records) {
      if (!load_ledger()) return std::nullopt;
      ix_.delta = ledger_.delta();
    }
    if (counted_ && !keep_history()) return std::nullopt;
    ix_.files = std::move(files_);
    if (rebase_ || opt_.want_records) everything_ = ledger_.take_all();
    SourceData out;
    if (src_.kind == Tool::kClaudeCode && !settle_recent()) return std::nullopt;
    if (opt_.want_records && !gather_records(out)) return std::nullopt;
    if (store_ && changed_) {
      note_thresholds();
      save_cache();
    }
    note_skips(src_, ix_.files, local_);
    diag.merge(local_);
    for (const auto& f : ix_.files)
      if (f.carried) keep_latest(out.limits, f.carried->limits);
    out.strings = std::move(ix_.strings);
    out.aggregates = std::move(ix_.aggregates);
    out.recent = std::move(ix_.recent);
    return out;
  }

 private:
  // `loaded`: none when the cache is not to be trusted.
  void open_cache(std::optional<brindlewick::Result<Index>> loaded) {
    if (loaded && *loaded && store_->open_log((*loaded)->log_gen, (*loaded)->log_count)) {
      ix_ = std::move(**loaded);
      have_cache_ = true;
    }
    rep_ = ScanReport{};
    rep_.cache_used = have_cache_;
    recount_ = changed_ = !have_cache_;  // no sound cache: count everything again
  }

  bool thresholds_hold() {
    for (const auto& t : ix_.thresholds)
      if (tiers_.threshold(t.model) != t.above) return false;
    return true;
  }

  // The threshold of each model the sums count, as they were split by.
  void note_thresholds() {
    tiers_.use(&ix_.strings);
    std::vector<bool> seen(ix_.strings.size(), false);
    ix_.thresholds.clear();
    for (const auto& a : ix_.aggregates)
      if (a.model < seen.size() && !seen[a.model]) {
        seen[a.model] = true;
        ix_.thresholds.push_back({a.model, tiers_.threshold(a.model)});
      }
  }

  // Pairs what is on disk with what the cache knows, and lays out a read for
  // every file that is new, grew or changed.
  void plan_reads(std::vector<FoundFile> found) {
    afresh_.clear();
    rep_.files = found.size();
    // Both lists are in path order, so one pass pairs them.
    auto by_path = [](const FileEntry& a, const FileEntry& b) { return a.rel < b.rel; };
    if (!std::is_sorted(ix_.files.begin(), ix_.files.end(), by_path))
      std::sort(ix_.files.begin(), ix_.files.end(), by_path);
    std::vector<std::optional<std::size_t>> same_path(found.size());
    std::vector<bool> path_kept(ix_.files.size(), false);
    for (std::size_t i = 0, k = 0; i < found.size(); ++i) {
      while (k < ix_.files.size() && ix_.files[k].rel < found[i].rel) ++k;
      if (k < ix_.files.size() && ix_.files[k].rel == found[i].rel) {
        same_path[i] = k;
        path_kept[k] = true;
      }
    }
    // Entries whose path is gone, by inode: a moved file is the same file.
    std::unordered_multimap<std::uint64_t, std::size_t> gone_by_ino;
    for (std::size_t k = 0; k < ix_.files.size(); ++k)
      if (!path_kept[k]) gone_by_ino.emplace(ix_.files[k].ino, k);
    std::vector<bool> used(ix_.files.size(), false);
    files_.reserve(found.size());
    for (std::size_t fi = 0; fi < found.size(); ++fi) {
      FoundFile& f = found[fi];
      std::optional<std::size_t> prior = same_path[fi];
      if (!prior) {
        auto [lo, hi] = gone_by_ino.equal_range(f.ino);
        for (auto it = lo; it != hi; ++it)
          if (!used[it->second] && same_identity(ix_.files[it->second], f)) {
            prior = it->second;
            changed_ = true;
            break;
          }
      }
      if (prior && same_identity(ix_.files[*prior], f)) {
        used[*prior] = true;
        files_.push_back(std::move(ix_.files[*prior]));
        if (files_.back().rel != f.rel) files_.back().rel = std::move(f.rel);
        afresh_.push_back(false);
        continue;
      }
      changed_ = true;
      if (plan_read(f, prior ? &ix_.files[*prior] : nullptr)) used[*prior] = true;
    }
    for (std::size_t i = 0; i < ix_.files.size(); ++i)
      if (!used[i]) {
        changed_ = true;
        if (!ix_.files[i].ranges.empty()) recount_ = true;  // deleted, or to be read again from the start
      }
  }

  bool running_totals(std::string_view rel) const {
    const Assistant* a = assistant(src_.kind);
    return a && a->running_totals && read_whole(src_.kind, rel);
  }

  // A read of `f`: from where `prior` (the same path or inode, last read)
  // ended when the file only grew at its end, and then true; else from its start.
  bool plan_read(const FoundFile& f, FileEntry* prior) {
    ParseJob job;
    job.entry = files_.size();
    FileEntry e = fresh_entry(f);
    bool continued = false;
    std::uint64_t head = 0, tail = 0;
    // A document rewritten whole is read again from its start.
    if (prior && !read_whole(src_.kind, f.rel) && prior->dev == f.dev && prior->ino == f.ino && f.size >= prior->size &&
        prior->parsed <= f.size && edge_hashes(src_.root / f.rel, prior->parsed, head, tail) &&
        head == prior->head_hash && tail == prior->tail_hash) {
      continued = true;
      job.offset = prior->parsed;
      job.lines_before = prior->lines;
      if (src_.kind == Tool::kCodex) job.state = std::make_unique<CodexState>(state_of(*prior, ix_.strings));
      e.parsed = prior->parsed;
      e.lines = prior->lines;
      e.malformed = prior->malformed;
      e.not_utf8 = prior->not_utf8;
      e.first_bad_line = prior->first_bad_line;
      e.session = prior->session;
      e.parent = prior->parent;
      e.ranges = std::move(prior->ranges);
    } else if (prior && running_totals(f.rel)) {
      // Read whole again, it adds only what its totals grew by since: what
      // it gave before stays.
      continued = true;
      job.state = std::make_unique<CodexState>(state_of(*prior, ix_.strings));
      e.ranges = std::move(prior->ranges);
    }
    afresh_.push_back(!continued && running_totals(f.rel));
    job.bytes = f.size - e.parsed;
    files_.push_back(std::move(e));
    jobs_.push_back(std::move(job));
    return continued;
  }

  // Takes in what the read of one file found, in file order; a file that
  // could not be read is dropped.
  void take(ParseJob& j, FileParse& r, bool streamed) {
    FileEntry& e = files_[j.entry];
    if (r.unreadable) {
      ++local_.unreadable_files;
      local_.details.push_back((src_.root / e.rel).string() + ": " + r.error);
      drop_[j.entry] = true;
      if (!e.ranges.empty()) recount_ = true;
      return;
    }
    ++rep_.files_read;
    rep_.bytes_read += r.end_offset - j.offset;
    map_.resize(r.strings.size());
    for (std::size_t i = 0; i < r.strings.size(); ++i) map_[i] = ix_.strings.intern(r.strings[i]);
    for (auto& rec : r.records) {
      rec.model = map_[rec.model];
      rec.place = map_[rec.place];
    }
    e.parsed = r.end_offset;
    e.lines = r.lines;
    if (r.first_bad_line && !e.first_bad_line) e.first_bad_line = r.first_bad_line;
    e.malformed += r.malformed;
    e.not_utf8 += r.not_utf8;
    e.session = ix_.strings.intern(r.codex.session_id);
    e.parent = ix_.strings.intern(r.codex.parent_id);
    const CodexState& c = r.codex;
    const CarriedState carried{
        ix_.strings.intern(c.model), ix_.strings.intern(c.place), c.seen_meta, c.has_prev, c.prev_total, c.limits};
    if (carried.any()) e.carried = std::make_unique<CarriedState>(carried);
    else e.carried.reset();
    if (r.edges_ok) {
      e.head_hash = r.head_hash;
      e.tail_hash = r.tail_hash;
    } else {
      e.size = ~0ull;  // cannot vouch for what was read: read it all again next time
    }
    if (streamed) {
      if (damaged_ || !emit_until(j.entry)) return;
      emit(j.entry, r.records);
      next_emit_ = j.entry + 1;
    } else if (!r.records.empty()) {
      fresh_[j.entry].assign(r.records.begin(), r.records.end());
    }
  }

  void drop_unreadable() {
    if (std::find(drop_.begin(), drop_.end(), true) == drop_.end()) return;
    std::vector<FileEntry> kept;
    std::vector<std::vector<RawRecord>> kept_fresh;
    std::vector<bool> kept_afresh;
    for (std::size_t i = 0; i < files_.size(); ++i)
      if (!drop_[i]) {
        kept.push_back(std::move(files_[i]));
        if (!fresh_.empty()) kept_fresh.push_back(std::move(fresh_[i]));
        kept_afresh.push_back(afresh_[i]);
      }
    files_ = std::move(kept);
    fresh_ = std::move(kept_fresh);
    afresh_ = std::move(kept_afresh);
    drop_.assign(files_.size(), false);
  }

  // A session that others were forked from got new events: were they counted
  // already as a fork's own? Then only a recount puts them right. False when
  // the ledger base is damaged.
  bool check_forks() {
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
    for (const auto& e : files_)
      if (e.parent != 0 && e.parent != e.session) children[e.parent].push_back(e.session);
    std::optional<Ledger> probe;
    for (std::size_t i = 0; i < files_.size() && !recount_; ++i) {
      auto it = children.find(files_[i].session);
      if (it == children.end() || fresh_[i].empty()) continue;
      if (!probe) {
        const auto base_ids = base_ledger();
        if (!base_ids) return false;
        probe.emplace(src_.kind, [](std::uint64_t) -> const RawRecord& { std::abort(); });
        probe->load(*base_ids, ix_.delta);
      }
      for (const auto& r : fresh_[i]) {
        for (std::uint32_t child : it->second)
          if (probe->counts(codex_event_id(ix_.strings.at(child), r.fingerprint))) recount_ = true;
        if (recount_) break;
      }
    }
    return true;
  }

  // Every record of every file, old ones from the log, counted afresh into a
  // new log and ledger base, file by file in path order; strings no longer
  // used are dropped on the way. A file whose records need its parent's
  // counted first (a Codex fork) is counted once all others are.
  void begin_recount() {
    rep_.recounted = true;
    recent_ = RecentTokens();
    counted_ = true;
    writer_ = store_ ? store_->start_log(ix_.log_gen + 1) : LogWriter();
    remap_.assign(ix_.strings.size(), UINT32_MAX);
    tiers_.use(&new_strings_);  // what the records counted from now on are numbered by
    next_emit_ = 0;
    take_history();
  }

  // The history's records, first in the new log as if read from one more
  // file before all others. Codex records read from a fork are counted with
  // the forks, once the sessions they were copied from are.
  void take_history() {
    if (!history_) return;
    std::string warning;
    std::vector<std::string> strings;
    history_numbers_.assign(1, 0);
    // Taken in as records use them, so that the strings are numbered in the order the logs first gave them.
    auto number = [&](std::uint32_t i) {
      if (i >= history_numbers_.size()) history_numbers_.resize(strings.size(), kNoString);
      if (history_numbers_[i] == kNoString) history_numbers_[i] = new_strings_.intern(strings[i]);
      return history_numbers_[i];
    };
    const Assistant* a = assistant(src_.kind);
    const bool running = a && a->running_totals;
    // Each record goes to the new log and the count as it is read; only a
    // word of what the count weighs it by stays here, so that the logs'
    // copies of it, nearly all the same, need not fetch it again. The logs
    // mostly give the same responses again: room for the history's is room
    // for nearly all. (Codex's events are never weighed: the same one read
    // again is the same.)
    const bool weighed = src_.kind != Tool::kCodex;
    if (weighed) hist_weights_.reserve(history_->mark().records);
    ledger_.reserve(history_->mark().records + history_->mark().records / 8);
    auto taken = history_->each(warning, strings, [&](const HistoryRecord& h) {
      RawRecord r = h.r;
      r.model = number(r.model);
      r.place = number(r.place);
      const std::uint64_t n = writer_.count();
      writer_.put(r);
      ++hist_count_;
      if (weighed) hist_weights_.push_back(weight_key(r));
      if (src_.kind == Tool::kCodex && h.parent != 0) hist_forks_.push_back({n, number(h.session), number(h.parent)});
      else ledger_.apply(r, n, std::string(), agg_);
      if (running && r.fingerprint != 0) {
        RawRecord& sum = counted_totals_[r.fingerprint];
        sum.input += r.input;
        sum.output += r.output;
        sum.cache_write += r.cache_write;
        sum.cache_read += r.cache_read;
        sum.reasoning += r.reasoning;
      }
    });
    if (!warning.empty()) notes_.push_back(warning);
    history_numbers_.resize(strings.size(), kNoString);
    if (!taken) {
      notes_.push_back(taken.error() + "; usage is counted from the logs alone");
      history_lost_ = true;
    }
  }

  // A file of running totals read without the totals it was last read at
  // (no cache, or one that lost it) gives its session's totals whole; what
  // the history counted of that session already comes off. Totals below
  // it were started again, and count whole, as the reader counts them.
  std::optional<RawRecord> past_the_history(RawRecord r) const {
    auto it = counted_totals_.find(r.fingerprint);
    if (r.fingerprint == 0 || it == counted_totals_.end()) return r;
    const RawRecord& c = it->second;
    if (r.input < c.input || r.output < c.output || r.cache_write < c.cache_write || r.cache_read < c.cache_read)
      return r;
    r.input -= c.input;
    r.output -= c.output;
    r.cache_write -= c.cache_write;
    r.cache_read -= c.cache_read;
    r.reasoning = std::min(r.reasoning - std::min(r.reasoning, c.reasoning), r.output);
    if (r.total() == 0) return std::nullopt;
    return r;
  }

  // What this run counted that the history lacks, added to it: new ids, and
  // ids whose record the ledger now takes from a log instead. False when a
  // record cannot be read back.
  bool keep_history() {
    if (!history_ || history_lost_) {
      // Not in step with any history: the next run that has one counts again.
      ix_.history = HistoryMark{};
      ix_.history_strings.clear();
      return true;
    }
    const std::uint64_t first_new = recount_ ? hist_count_ : base_;
    std::vector<std::uint64_t> changes;  // the records' numbers, in the log's order
    changes.reserve(ledger_.changes());
    ledger_.each_change([&](std::uint64_t, std::uint64_t ref) {
      if ((ref >> 1) >= first_new) changes.push_back(ref >> 1);
    });
    std::sort(changes.begin(), changes.end());
    std::vector<std::uint32_t>& numbers = ix_.history_strings;
    if (recount_) {
      numbers.assign(ix_.strings.size(), 0);
      for (std::size_t i = 1; i < history_numbers_.size(); ++i)
        if (history_numbers_[i] != kNoString) numbers[history_numbers_[i]] = static_cast<std::uint32_t>(i);
    }
    numbers.resize(ix_.strings.size(), 0);
    std::vector<std::string> strings;
    std::uint64_t next = history_->mark().strings;
    auto number = [&](std::uint32_t s) -> std::uint32_t {
      if (s == 0) return 0;
      if (numbers[s] == 0) {
        numbers[s] = static_cast<std::uint32_t>(++next);
        strings.push_back(ix_.strings.at(s));
      }
      return numbers[s];
    };
    // Codex: the file each record came from, for its session and its parent.
    std::vector<std::pair<std::uint64_t, std::size_t>> owners;  // first record of a range, file
    if (src_.kind == Tool::kCodex) {
      for (std::size_t i = 0; i < files_.size(); ++i)
        for (const auto& range : files_[i].ranges) owners.emplace_back(range.first, i);
      std::sort(owners.begin(), owners.end());
    }
    // Written a batch at a time: a first count's history is as large as its log.
    constexpr std::size_t kBatch = 8192;
    std::vector<HistoryRecord> out;
    out.reserve(std::min(changes.size(), kBatch));
    brindlewick::Status kept;
    for (std::size_t i = 0; i < changes.size() && kept;) {
      out.clear();
      strings.clear();
      for (const std::size_t end = std::min(changes.size(), i + kBatch); i < end; ++i) {
        const std::uint64_t n = changes[i];
        const RawRecord& r = fetch(n);
        if (damaged_) return false;
        HistoryRecord h{r, 0, 0};
        h.r.model = number(r.model);
        h.r.place = number(r.place);
        auto it = std::upper_bound(owners.begin(), owners.end(), std::make_pair(n, SIZE_MAX));
        if (it != owners.begin()) {
          const FileEntry& f = files_[std::prev(it)->second];
          h.session = number(f.session);
          h.parent = number(f.parent);
        }
        out.push_back(h);
      }
      kept = history_->stage(strings, out);
      // Read once, in order: what was read of the log need not stay mapped.
      if (store_) store_->forget_log_pages();
    }
    if (kept) kept = history_->commit_staged();
    if (!kept) {
      notes_.push_back(kept.error() + "; what was read is counted, but not kept");
      ix_.history = HistoryMark{};
      ix_.history_strings.clear();
      changed_ = true;
      return true;
    }
    if (ix_.history != history_->mark()) changed_ = true;
    ix_.history = history_->mark();
    return true;
  }

  std::uint32_t keep(std::uint32_t i) {
    if (i == 0) return 0;
    if (i >= remap_.size()) remap_.resize(ix_.strings.size(), UINT32_MAX);
    if (remap_[i] == UINT32_MAX) remap_[i] = new_strings_.intern(ix_.strings.at(i));
    return remap_[i];
  }

  // The files before `end` not yet counted, none of them read this run but
  // those held in `fresh_`. False when the old log is damaged.
  bool emit_until(std::size_t end) {
    for (; next_emit_ < end; ++next_emit_)
      if (!drop_[next_emit_] && !emit(next_emit_, fresh_.empty() ? std::span<const RawRecord>() : fresh_[next_emit_]))
        return false;
    return !damaged_;
  }

  bool emit(std::size_t i, std::span<const RawRecord> fresh) {
    FileEntry& e = files_[i];
    const std::uint64_t first = writer_.count();
    auto put = [&](RawRecord r) {
      r.model = keep(r.model);
      r.place = keep(r.place);
      const std::uint64_t n = writer_.count();
      writer_.put(r);
      if (e.parent == 0) ledger_.apply(r, n, std::string(), agg_);
    };
    for (const auto& range : e.ranges)
      for (std::uint64_t n = range.first; n < range.first + range.count; ++n) {
        const RawRecord* r = store_ ? store_->record(n) : nullptr;
        if (!r) {
          damaged_ = true;
          return false;
        }
        put(*r);
      }
    for (const auto& r : fresh) {
      if (!afresh_[i] || counted_totals_.empty()) put(r);
      else if (auto rest = past_the_history(r)) put(*rest);
    }
    if (!fresh_.empty()) std::vector<RawRecord>().swap(fresh_[i]);
    for (std::uint32_t* s : {&e.session, &e.parent}) *s = keep(*s);
    if (e.carried)
      for (std::uint32_t* s : {&e.carried->model, &e.carried->place}) *s = keep(*s);
    e.ranges.clear();
    if (writer_.count() > first) e.ranges.push_back({first, writer_.count() - first});
    return true;
  }

  bool finish_recount() {
    ix_.strings = std::move(new_strings_);
    for (const auto& [from_history, i] : forks_in_order()) {
      if (from_history) {
        const HistoryFork& f = hist_forks_[i];
        const RawRecord* r = writer_.get(f.number);
        if (!r) return false;
        const RawRecord copy = *r;
        ledger_.apply(copy, f.number, ix_.strings.at(f.parent), agg_);
        continue;
      }
      const std::string& parent = ix_.strings.at(files_[i].parent);
      for (const auto& range : files_[i].ranges)
        for (std::uint64_t n = range.first; n < range.first + range.count; ++n) {
          const RawRecord* r = writer_.get(n);
          if (!r) return false;
          const RawRecord copy = *r;
          ledger_.apply(copy, n, parent, agg_);
        }
    }
    if (damaged_) return false;
    written_ = writer_.finish();
    ix_.log_gen += 1;
    ix_.log_count = writer_.count();
    ix_.aggregates = agg_.sorted();
    agg_ = Aggregates();  // room for what comes after, when the peak is
    rebase_ = true;
    changed_ = true;
    return true;
  }

  // The history's fork records and the files read from forks, each after the
  // session it was forked from, the history's first among equals.
  std::vector<std::pair<bool, std::size_t>> forks_in_order() const {
    std::unordered_map<std::uint32_t, std::uint32_t> parent_of;
    for (const auto& f : files_)
      if (f.session != 0 && f.parent != 0) parent_of.emplace(f.session, f.parent);
    for (const auto& f : hist_forks_) parent_of.emplace(f.session, f.parent);
    auto depth = [&](std::uint32_t s) {
      int d = 0;
      while (s != 0 && d < 64) {
        ++d;
        auto it = parent_of.find(s);
        s = it == parent_of.end() ? 0 : it->second;
      }
      return d;
    };
    std::vector<std::tuple<int, bool, std::size_t>> order;
    for (std::size_t i = 0; i < hist_forks_.size(); ++i) order.emplace_back(depth(hist_forks_[i].parent), true, i);
    for (std::size_t i = 0; i < files_.size(); ++i)
      if (files_[i].parent != 0) order.emplace_back(depth(files_[i].parent), false, i);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    std::vector<std::pair<bool, std::size_t>> out;
    out.reserve(order.size());
    for (const auto& [d, h, i] : order) out.emplace_back(h, i);
    return out;
  }

  // Only the new records, appended to the log and counted on top of the
  // ledger and sums the cache holds.
  bool count_fresh() {
    if (!load_ledger()) return false;
    agg_.load(ix_.aggregates);
    recent_.load(ix_.recent_any, ix_.recent_latest, ix_.recent);
    counted_ = true;
    for (std::size_t i : parents_first(files_)) {
      if (fresh_[i].empty()) continue;
      FileEntry& e = files_[i];
      const std::string& parent = ix_.strings.at(e.parent);
      for (const auto& r : fresh_[i]) {
        const std::uint64_t n = base_ + pending_.size();
        pending_.push_back(r);
        if (!e.ranges.empty() && e.ranges.back().first + e.ranges.back().count == n) ++e.ranges.back().count;
        else e.ranges.push_back({n, 1});
        ledger_.apply(pending_.back(), n, parent, agg_);
        if (damaged_) return false;
      }
    }
    ix_.log_count = base_ + pending_.size();
    ix_.delta = ledger_.delta();
    // A delta grown large is folded into a new base, so that the index
    // stays small and most runs rewrite only the index.
    rebase_ = ix_.delta.size() > ledger_.base_size() / 8 + 4096;
    ix_.aggregates = agg_.sorted();
    return true;
  }

  bool load_ledger() {
    const auto base_ids = base_ledger();
    if (!base_ids) return false;
    ledger_.load(*base_ids, std::move(ix_.delta));
    ledger_loaded_ = true;
    return true;
  }

  // Whether the recent records agree with the sums over the hours they
  // cover, and end in the sums' last quarter hour. They can only disagree
  // when the latest record was replaced by one of another time; then they are
  // drawn again from every counted record.
  bool recent_agrees() const {
    const auto& aggs = ix_.aggregates;
    if (aggs.empty()) return ix_.recent.empty();
    if (!ix_.recent_any || bucket_of(ix_.recent_latest) != aggs.back().bucket) return false;
    const std::int64_t from = hour_of(ix_.recent_latest - kBlockMs);
    auto it = std::lower_bound(aggs.begin(), aggs.end(), bucket_of(from),
                               [](const Aggregate& a, std::int64_t b) { return a.bucket < b; });
    std::uint64_t tokens = 0, records = 0;
    for (; it != aggs.end(); ++it) {
      tokens += it->tokens.total();
      records += it->records;
    }
    for (const auto& t : ix_.recent) {
      tokens -= t.tokens;
      records -= t.records;
    }
    return tokens == 0 && records == 0;
  }

  // False when the record log turned out damaged.
  bool settle_recent() {
    if (counted_) {
      ix_.recent_any = recent_.any();
      ix_.recent_latest = recent_.latest();
      ix_.recent = recent_.list();
    }
    if (recent_agrees()) return true;
    std::vector<LedgerEntry> all;
    const std::vector<LedgerEntry>* counted = &everything_;
    if (!(rebase_ || opt_.want_records)) {
      if (!ledger_loaded_) {
        if (!load_ledger()) return false;
        ix_.delta = ledger_.delta();
      }
      all = ledger_.all();
      counted = &all;
    }
    RecentTokens fresh;
    for (const auto& e : *counted)
      if (!e.copy()) fresh.add(fetch(e.number()));
    if (damaged_) return false;
    ix_.recent_any = fresh.any();
    ix_.recent_latest = fresh.latest();
    ix_.recent = fresh.list();
    changed_ = true;
    return true;
  }

  bool gather_records(SourceData& out) {
    for (const auto& e : everything_)
      if (!e.copy()) out.records.push_back(fetch(e.number()));
    if (damaged_) return false;
    std::sort(out.records.begin(), out.records.end(), [](const RawRecord& a, const RawRecord& b) {
      if (a.ts_ms != b.ts_ms) return a.ts_ms < b.ts_ms;
      return a.id.hi != b.id.hi ? a.id.hi < b.id.hi : a.id.lo < b.id.lo;
    });
    return true;
  }

  // Writes what changed; a cache that cannot be written is said under
  // --verbose, and the answer stands without it.
  void save_cache() {
    auto saved = recount_ ? written_ : store_->append_log(ix_.log_gen, base_, pending_);
    if (saved && rebase_) {
      if (const auto sum = store_->write_ids(ix_.ids_gen + 1, everything_); !sum) {
        saved = brindlewick::fail(sum.error());
      } else {
        ix_.ids_gen += 1;
        ix_.ids_count = everything_.size();
        ix_.ids_sum = *sum;
        ix_.delta.clear();
      }
    }
    if (saved) saved = store_->write_index(ix_);
    rep_.cache_written = saved.has_value();
    if (!saved) {
      local_.cache_problem = saved.error();
      return;
    }
    if (recount_) store_->remove_logs_except(ix_.log_gen);
    if (rebase_) store_->remove_ids_except(ix_.ids_gen);
  }

  // The ledger's base, from its own file (or none without a cache).
  std::optional<std::span<const LedgerEntry>> base_ledger() {
    if (!store_ || !have_cache_) return std::span<const LedgerEntry>();
    auto ids = store_->ids(ix_.ids_gen, ix_.ids_count, ix_.ids_sum);
    if (!ids) return std::nullopt;
    return *ids;
  }

  // Record `n`: this run's when counting everything or past the log's old
  // end, else the log's. A record that fails its check marks the attempt damaged.
  const RawRecord& fetch(std::uint64_t n) {
    static const RawRecord none{};
    if (recount_ && !mapped_recount_) {
      if (const RawRecord* r = writer_.get(n)) return *r;
      damaged_ = true;
      return none;
    }
    if (!recount_ && n >= base_) return pending_[n - base_];
    const RawRecord* r = store_ ? store_->record(n) : nullptr;
    if (!r) {
      damaged_ = true;
      return none;
    }
    return *r;
  }

  const Source& src_;
  const CollectOptions& opt_;
  SourceStore* store_;
  HistoryStore* history_;
  std::vector<std::string>& notes_;  // warnings, kept whether or not this attempt stands
  ScanReport& rep_;
  Diagnostics local_;  // merged into the caller's only when this attempt stands
  Index ix_;
  bool have_cache_ = false;
  bool recount_ = false;  // records must go away, or no sound cache: count everything again
  bool changed_ = false;  // the cache needs writing
  bool rebase_ = false;   // write a new ledger base
  bool damaged_ = false;
  std::vector<FileEntry> files_;
  std::vector<ParseJob> jobs_;
  std::vector<bool> drop_;                     // per file: could not be read
  std::vector<std::vector<RawRecord>> fresh_;  // per file, what this run read, when not streamed
  std::vector<std::uint32_t> map_;             // a file's string numbers to the index's
  // A recount: the new log, the strings it keeps, and the next file to count.
  LogWriter writer_;
  brindlewick::Status written_;
  bool mapped_recount_ = false;                // the new log is mapped for reading
  StringPool new_strings_;
  std::vector<std::uint32_t> remap_;
  std::size_t next_emit_ = 0;
  std::vector<RawRecord> pending_;  // an update: the records added to the log
  std::uint64_t base_ = 0;          // records in the log before this run
  Ledger ledger_;
  bool ledger_loaded_ = false;
  Tiers tiers_{opt_.long_context};
  Aggregates agg_;
  RecentTokens recent_;
  bool counted_ = false;  // records were counted into agg_ and recent_ this run
  std::vector<LedgerEntry> everything_;
  // A recount: the history's records, first in the new log, and those of them
  // read from a Codex fork; each history string's number in the new pool.
  struct HistoryFork {
    std::uint64_t number;
    std::uint32_t session, parent;
  };
  std::uint64_t hist_count_ = 0;
  std::vector<std::uint64_t> hist_weights_;  // weight_key() of each history record, by number
  // Running totals: what the history counted of each session, by the
  // records' session key (RawRecord::fingerprint).
  std::unordered_map<std::uint64_t, RawRecord> counted_totals_;
  std::vector<bool> afresh_;  // by file, as files_: running totals read without their last totals
  std::vector<HistoryFork> hist_forks_;
  static constexpr std::uint32_t kNoString = UINT32_MAX;
  std::vector<std::uint32_t> history_numbers_;
  bool history_lost_ = false;  // it could not be read: not in step with it
};
}  // namespace

SourceData collect_source(const Source& source, const CollectOptions& options, Diagnostics& diag, ScanReport* report) {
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
  // Taken after the cache's, always: two runs never wait for each other's.
  std::unique_ptr<HistoryStore> history;
  if (!options.history_dir.empty()) {
    history = std::make_unique<HistoryStore>(options.history_dir, source);
    std::string warning;
    auto ready = history->lock();
    if (ready) ready = history->open(warning);
    if (!warning.empty()) diag.warnings.push_back(warning);
    if (!ready) {
      diag.warnings.push_back(ready.error() + "; usage is counted from the logs alone");
      history.reset();
    }
  }
  std::vector<std::string> notes;
  auto attempt = [&](bool trust_cache) {
    auto data = Collection(source, options, store.get(), history.get(), notes, rep).run(trust_cache, diag);
    diag.warnings.insert(diag.warnings.end(), notes.begin(), notes.end());
    notes.clear();
    return data;
  };
  if (auto data = attempt(true)) return std::move(*data);
  // The record log or the ledger base is damaged: count everything from the logs again.
  if (store) store->close_log();
  if (auto data = attempt(false)) return std::move(*data);
  return SourceData{};
}

}  // namespace varnel
