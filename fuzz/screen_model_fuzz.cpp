// Arbitrary terminal output into a screen model, in pieces and with a resize
// between them; its serialization fed to a fresh model of the same size must
// show the same: equal captures.
//
// The output is first made valid UTF-8, as the server's reads are before
// they reach a model. Sizes under 3x2 are clamped by the model, and so
// checked as 3x2.
// What libvterm keeps but a fresh terminal cannot be given is left out of
// the capture, and so of this check (ScreenModel::Capture lists it): the
// saved cursor, character sets, tab stops, insert and newline modes, a wrap
// pending at the end of a row, and half-overwritten wide characters, which
// are captured as the browser's terminal shows them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "xterm/base/utf8.h"
#include "xterm/screen/screen_model.h"

namespace {

std::string ValidUtf8(std::string_view bytes) {
  std::string text;
  while (!bytes.empty()) {
    const xterm::Utf8Sequence sequence = xterm::NextUtf8Sequence(bytes);
    if (sequence.kind == xterm::Utf8Sequence::Kind::kCharacter) {
      text.append(bytes.substr(0, sequence.size));
    } else {
      text += "\uFFFD";
    }
    bytes.remove_prefix(sequence.size);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  // Sizes and the cut come from the end of the data, the output from the front.
  const int cols = provider.ConsumeIntegralInRange(1, 120);
  const int rows = provider.ConsumeIntegralInRange(1, 50);
  const bool resize = provider.ConsumeBool();
  const int newCols = provider.ConsumeIntegralInRange(1, 120);
  const int newRows = provider.ConsumeIntegralInRange(1, 50);
  const std::string output = ValidUtf8(provider.ConsumeRemainingBytesAsString());
  const std::size_t cut = output.empty() ? 0 : data[0] % output.size();

  xterm::ScreenModel model(cols, rows);
  model.Feed(std::string_view(output).substr(0, cut));
  if (resize) model.Resize(newCols, newRows);
  model.Feed(std::string_view(output).substr(cut));

  xterm::ScreenModel replay(model.Cols(), model.Rows());
  replay.Feed(model.Serialize());
  if (!(replay.Capture() == model.Capture())) {
    std::fprintf(stderr, "property broken: the serialized model shows something else\n");
    std::abort();
  }
  return 0;
}
