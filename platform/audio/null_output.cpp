// The null device: every sink is a PacedQueue at real time; the samples themselves are dropped.
#include "platform/audio/output.h"
#include "platform/audio/paced_queue.h"

namespace quenlo::audio {
namespace {

class NullSink final : public Sink {
  public:
    void append(std::vector<float> samples, std::uint64_t) override {
        queue_.append(samples.size());
    }
    void pause() override { queue_.pause(); }
    void play() override { queue_.play(); }
    void stop() override { queue_.stop(); }
    std::size_t unfinished() override { return queue_.unfinished(); }

  private:
    PacedQueue queue_{kSampleRate};
};

class NullOutput final : public Output {
  public:
    Result<std::unique_ptr<Sink>> create_sink() override { return std::make_unique<NullSink>(); }
    std::string name() const override { return "null"; }
};

}  // namespace

std::unique_ptr<Output> open_null_output() { return std::make_unique<NullOutput>(); }

}  // namespace quenlo::audio
