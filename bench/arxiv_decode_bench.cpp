// Decoding of arXiv Atom feeds: throughput, and heap use against the entries kept.
//
//   ./build/bench/arxiv_decode_bench
//
// The feeds are built in memory from the real entries of the captured arXiv replies and fed
// to the decoder in 64 KiB pieces, as the network would hand them over. Counters:
// peak_heap_MB is the most heap in use at any moment of one decoding beyond what was in use
// before it, kept_MB the heap the returned entries hold, body_MB the size of the feed, MB_per_s
// the throughput in 10^6 bytes per second (bytes_per_second is in MiB).

#include "arxiv/feed_decoder.hpp"

#include <benchmark/benchmark.h>
#include <expat.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// --- Heap accounting ---------------------------------------------------------------------
// Every malloc of the process (expat's, and operator new's, which sits on malloc) goes through
// the replacements below; the sanitizers bring allocators of their own, so they count nothing.

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCountsHeap = false;
#else
constexpr bool kCountsHeap = true;
#endif

std::atomic<std::int64_t> heapInUse{0};
std::atomic<std::int64_t> heapPeak{0};

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
namespace {

void grew(void* block) {
  if (block == nullptr) {
    return;
  }
  auto now = heapInUse.fetch_add(static_cast<std::int64_t>(malloc_usable_size(block)),
                                 std::memory_order_relaxed) +
             static_cast<std::int64_t>(malloc_usable_size(block));
  auto peak = heapPeak.load(std::memory_order_relaxed);
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void shrinking(void* block) {
  if (block != nullptr) {
    heapInUse.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)),
                        std::memory_order_relaxed);
  }
}

}  // namespace

extern "C" {
// glibc's own entry points, by their names.
// NOLINTBEGIN(readability-identifier-naming)
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
// NOLINTEND(readability-identifier-naming)

void* malloc(std::size_t size) noexcept {
  void* block = __libc_malloc(size);
  grew(block);
  return block;
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  void* block = __libc_calloc(count, size);
  grew(block);
  return block;
}
void* realloc(void* block, std::size_t size) noexcept {
  shrinking(block);
  void* moved = __libc_realloc(block, size);
  grew(moved != nullptr || size == 0 ? moved : block);
  return moved;
}
void free(void* block) noexcept {
  shrinking(block);
  __libc_free(block);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  void* block = __libc_memalign(alignment, size);
  grew(block);
  return block;
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  *out = memalign(alignment, size);
  return *out != nullptr ? 0 : ENOMEM;
}
}
#endif

namespace {

// --- Feeds built from the captured entries -------------------------------------------------

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every <entry>...</entry> of every captured feed, in file-name order.
std::vector<std::string> capturedEntries() {
  std::vector<std::filesystem::path> files;
  for (const auto& item :
       std::filesystem::directory_iterator(std::string(QUORLANE_FIXTURES) + "/arxiv")) {
    if (item.path().extension() == ".xml") {
      files.push_back(item.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> entries;
  for (const auto& file : files) {
    std::string text = readFile(file);
    for (std::size_t at = text.find("<entry>"); at != std::string::npos;
         at = text.find("<entry>", at)) {
      std::size_t end = text.find("</entry>", at) + std::string_view("</entry>").size();
      entries.push_back(text.substr(at, end - at));
      at = end;
    }
  }
  return entries;
}

std::string buildFeed(std::size_t entryCount) {
  static const std::vector<std::string> kEntries = capturedEntries();
  // The feed element and its metadata as arXiv sends them, up to the first entry.
  static const std::string kHead = [] {
    const std::string text =
        readFile(std::string(QUORLANE_FIXTURES) + "/arxiv/feed-10-entries-q-testing-2026.xml");
    return text.substr(0, text.find("<entry>"));
  }();
  std::string feed = kHead;
  for (std::size_t i = 0; i < entryCount; ++i) {
    feed += kEntries[i % kEntries.size()];
    feed += "\n  ";
  }
  feed += "</feed>\n";
  return feed;
}

const std::string& feedOf(std::size_t entryCount) {
  static const std::string kSmall = buildFeed(200);
  static const std::string kLarge = buildFeed(2000);
  return entryCount == 200 ? kSmall : kLarge;
}

constexpr std::size_t kPieceSize = 64 * 1024;

std::vector<quorlane::arxiv::Paper> decodeInPieces(std::string_view feed) {
  auto decoder = quorlane::arxiv::FeedDecoder::create();
  for (std::size_t at = 0; at < feed.size() && decoder; at += kPieceSize) {
    if (!decoder->feed(feed.substr(at, kPieceSize))) {
      break;
    }
  }
  auto papers = decoder->finish();
  return papers ? std::move(papers).value() : std::vector<quorlane::arxiv::Paper>{};
}

void reportHeap(benchmark::State& state, std::string_view feed) {
  if (!kCountsHeap) {
    return;
  }
  std::int64_t before = heapInUse.load();
  heapPeak.store(before);
  auto papers = decodeInPieces(feed);
  std::int64_t peak = heapPeak.load() - before;
  std::int64_t kept = heapInUse.load() - before;
  benchmark::DoNotOptimize(papers);
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["kept_MB"] = static_cast<double>(kept) / 1e6;
}

void bmDecodeFeed(benchmark::State& state) {
  const std::string& feed = feedOf(static_cast<std::size_t>(state.range(0)));
  std::size_t entries = 0;
  for (auto _ : state) {
    auto papers = decodeInPieces(feed);
    entries = papers.size();
    benchmark::DoNotOptimize(papers);
  }
  if (entries != static_cast<std::size_t>(state.range(0))) {
    state.SkipWithError("the feed did not decode into every entry");
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * feed.size()));
  state.counters["body_MB"] = static_cast<double>(feed.size()) / 1e6;
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(feed.size()) / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
  reportHeap(state, feed);
}
BENCHMARK(bmDecodeFeed)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

// expat alone, with namespace processing and handlers that do nothing: the ceiling.
void bmExpatWithEmptyHandlers(benchmark::State& state) {
  const std::string& feed = feedOf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    XML_Parser parser = XML_ParserCreateNS("UTF-8", '\x01');
    XML_SetElementHandler(
        parser, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
    XML_SetCharacterDataHandler(parser, [](void*, const XML_Char*, int) {});
    for (std::size_t at = 0; at < feed.size(); at += kPieceSize) {
      std::size_t size = std::min(kPieceSize, feed.size() - at);
      XML_Parse(parser, feed.data() + at, static_cast<int>(size), XML_FALSE);
    }
    XML_Parse(parser, nullptr, 0, XML_TRUE);
    XML_ParserFree(parser);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * feed.size()));
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(feed.size()) / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(bmExpatWithEmptyHandlers)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
