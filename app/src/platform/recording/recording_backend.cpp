#include "platform/recording/recording_backend.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "injector/key_sequences.hpp"

namespace heron::platform {

struct RecordingBackend::State {
  RecordingOptions options;
  std::vector<std::string> steps;
  int key_actions = 0;
  int writes = 0;
  int refusals = 0;
  int live_synths = 0;
  int pauses = 0;
  // Bumped by every change of the pasteboard (and of the primary selection), ours or "someone
  // else's".
  int generation = 0;
  int primary_generation = 0;

  void record(std::string step, bool failed = false) {
    if (failed) step += '!';
    steps.push_back(std::move(step));
  }
};

namespace {

using State = RecordingBackend::State;

class RecordingSynth : public KeySynth {
 public:
  explicit RecordingSynth(std::shared_ptr<State> s) : s_(std::move(s)) { ++s_->live_synths; }
  ~RecordingSynth() override {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) s_->record("auto-release(" + key_name(*it) + ")");
    --s_->live_synths;
  }

  Result press(const KeyRef& key) override {
    auto r = act("press", key);
    if (r) held_.push_back(key);
    return r;
  }
  Result release(const KeyRef& key) override {
    auto r = act("release", key);
    if (r) {
      if (auto it = std::find(held_.begin(), held_.end(), key); it != held_.end()) held_.erase(it);
    }
    return r;
  }
  Result click(const KeyRef& key) override { return act("click", key); }

 private:
  Result act(std::string_view what, const KeyRef& key) {
    std::string step = std::string(what) + "(" + key_name(key) + ")";
    const auto& failing = s_->options.failing_key_actions;
    bool fail = std::ranges::find(failing, ++s_->key_actions) != failing.end();
    s_->record(step, fail);
    if (fail) return std::unexpected(step + " was refused");
    return {};
  }

  std::shared_ptr<State> s_;
  std::vector<KeyRef> held_;
};

class RecordingPasteboard : public Pasteboard {
 public:
  RecordingPasteboard(std::shared_ptr<State> s, bool primary) : s_(std::move(s)), is_primary_(primary) {}

  std::optional<std::string> read_text() override {
    record("read");
    return text();
  }
  std::expected<void, std::string> write_text(std::string_view text, Retention retention) override {
    std::string step = "write(" + std::string(text) + (retention == Retention::Transient ? ", transient)" : ")");
    bool fail = ++s_->writes == s_->options.fail_write;
    record(step, fail);
    ++generation();
    this->text().reset();
    if (fail) return std::unexpected("the pasteboard refused the text");
    this->text() = std::string(text);
    written_ = generation();
    return {};
  }
  void clear() override {
    record("clear");
    ++generation();
    text().reset();
  }
  bool holds_last_write() override { return written_ && *written_ == generation(); }
  Pasteboard* primary() override {
    if (is_primary_ || s_->options.focus != FocusKind::Terminal) return nullptr;
    if (!primary_) primary_ = std::make_unique<RecordingPasteboard>(s_, true);
    return primary_.get();
  }

 private:
  std::optional<std::string>& text() { return is_primary_ ? s_->options.primary : s_->options.pasteboard; }
  int& generation() { return is_primary_ ? s_->primary_generation : s_->generation; }
  void record(std::string step, bool failed = false) { s_->record((is_primary_ ? "primary:" : "") + step, failed); }

  std::shared_ptr<State> s_;
  bool is_primary_;
  std::optional<int> written_;
  std::unique_ptr<RecordingPasteboard> primary_;
};

}  // namespace

RecordingBackend::RecordingBackend(RecordingOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

RecordingBackend::~RecordingBackend() = default;

std::expected<std::unique_ptr<KeySynth>, std::string> RecordingBackend::create_synth() {
  if (state_->options.refuse_synth) {
    ++state_->refusals;
    return std::unexpected(*state_->options.refuse_synth);
  }
  return std::make_unique<RecordingSynth>(state_);
}

std::expected<std::unique_ptr<Pasteboard>, std::string> RecordingBackend::open_pasteboard() {
  if (state_->options.pasteboard_unavailable) return std::unexpected("no pasteboard");
  return std::make_unique<RecordingPasteboard>(state_, false);
}

void RecordingBackend::pause(std::chrono::milliseconds duration) {
  state_->record("pause(" + std::to_string(duration.count()) + ")");
  if (++state_->pauses == state_->options.copy_during_pause) {
    ++state_->generation;
    state_->options.pasteboard = state_->options.user_copy;
  }
}

InjectResult RecordingBackend::insert_text(const std::string& text, KeySynth& keys, Pasteboard& board) {
  if (state_->options.focus != FocusKind::Terminal) return InjectBackend::insert_text(text, keys, board);
  return paste_text(text, keys, board,
                    {kShiftInsert, board.primary(), [this] { pause(kPasteSettle); }, [this] { pause(kPasteRestoreDelay); }});
}

InjectResult RecordingBackend::clear_field(KeySynth& keys) {
  if (state_->options.focus != FocusKind::Terminal) return InjectBackend::clear_field(keys);
  return terminal_clear_line(keys);
}

InjectResult RecordingBackend::delete_words(std::uint32_t n, KeySynth& keys) {
  if (state_->options.focus != FocusKind::Terminal) return InjectBackend::delete_words(n, keys);
  return terminal_delete_words(n, keys, *this);
}

std::string RecordingBackend::transcript() const {
  std::string out;
  for (const auto& s : state_->steps) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

std::optional<std::string> RecordingBackend::pasteboard() const { return state_->options.pasteboard; }
std::optional<std::string> RecordingBackend::primary() const { return state_->options.primary; }
int RecordingBackend::refusals() const { return state_->refusals; }
int RecordingBackend::live_synths() const { return state_->live_synths; }

}  // namespace heron::platform
