// LZMA sections through liblzma's "alone" coder: 5 property bytes, the 8-byte
// uncompressed size, the data. The firmware's decompressor needs the real
// size in the header; the encoder writes an end marker and leaves the size
// unknown, so the size is patched in afterwards (the decompressor stops at
// the size and the marker goes unread).
#include <lzma.h>

#include <string>

#include "tools/fvtool/fv_bytes.h"
#include "tools/fvtool/fvtool.h"

namespace fvtool {

namespace {

constexpr size_t kPropsSize = 5;
constexpr uint64_t kUnknownSize = ~0ull;

uint64_t ReadSize(ByteView Stream) {
  uint64_t Size = 0;
  for (size_t I = 0; I < 8; I++) Size |= static_cast<uint64_t>(Stream[kPropsSize + I]) << (8 * I);
  return Size;
}

struct Stream {
  lzma_stream S = LZMA_STREAM_INIT;
  ~Stream() { lzma_end(&S); }
};

std::string CodeText(lzma_ret Ret) {
  switch (Ret) {
    case LZMA_MEM_ERROR:
      return "out of memory";
    case LZMA_MEMLIMIT_ERROR:
      return "needs more memory than allowed";
    case LZMA_FORMAT_ERROR:
      return "not an LZMA stream";
    case LZMA_OPTIONS_ERROR:
      return "unsupported LZMA properties";
    case LZMA_DATA_ERROR:
      return "corrupt LZMA data";
    case LZMA_BUF_ERROR:
      return "LZMA data cut short";
    default:
      return "liblzma error " + std::to_string(static_cast<int>(Ret));
  }
}

}  // namespace

std::optional<Bytes> LzmaDecompress(ByteView Data, const ParseLimits &Limits, uint64_t Budget, std::string &Why) {
  if (Data.size() < kLzmaHeaderSize) {
    Why = "LZMA header truncated";
    return std::nullopt;
  }
  const uint64_t Size = ReadSize(Data);
  if (Size == kUnknownSize) {
    Why = "LZMA stream without its uncompressed size";
    return std::nullopt;
  }
  if (Size > Budget) {
    Why = "LZMA stream would decompress to " + std::to_string(Size) + " bytes, more than the " +
          std::to_string(Budget) + " allowed";
    return std::nullopt;
  }
  Stream St;
  lzma_ret Ret = lzma_alone_decoder(&St.S, Limits.MaxDecoderMemory);
  if (Ret != LZMA_OK) {
    Why = "LZMA decoder: " + CodeText(Ret);
    return std::nullopt;
  }
  Bytes Out(static_cast<size_t>(Size));
  St.S.next_in = Data.data();
  St.S.avail_in = Data.size();
  St.S.next_out = Out.data();
  St.S.avail_out = Out.size();
  do {
    Ret = lzma_code(&St.S, LZMA_FINISH);
  } while (Ret == LZMA_OK && St.S.avail_out != 0);
  // With the size known the decoder ends at the size; a stream that ends
  // early is cut short or corrupt.
  if ((Ret != LZMA_STREAM_END && Ret != LZMA_OK) || St.S.avail_out != 0) {
    Why = Ret == LZMA_OK || Ret == LZMA_STREAM_END ? std::string("LZMA data cut short") : CodeText(Ret);
    return std::nullopt;
  }
  return Out;
}

uint64_t LzmaDecoderMemory(ByteView Props) {
  if (Props.size() < kPropsSize) return UINT64_MAX;
  lzma_options_lzma Options{};
  Options.lc = Props[0] % 9;
  Options.lp = Props[0] / 9 % 5;
  Options.pb = Props[0] / 45;
  Options.dict_size = static_cast<uint32_t>(Props[1]) | static_cast<uint32_t>(Props[2]) << 8 |
                      static_cast<uint32_t>(Props[3]) << 16 | static_cast<uint32_t>(Props[4]) << 24;
  const lzma_filter Filters[] = {{LZMA_FILTER_LZMA1, &Options}, {LZMA_VLI_UNKNOWN, nullptr}};
  return lzma_raw_decoder_memusage(Filters);
}

std::optional<Bytes> LzmaCompress(ByteView Raw, ByteView Props, uint32_t Preset, std::string &Why) {
  lzma_options_lzma Options;
  if (lzma_lzma_preset(&Options, Preset)) {
    Why = "unknown LZMA preset " + std::to_string(Preset);
    return std::nullopt;
  }
  // Keep the properties of the stream being replaced: what the firmware's
  // decoder was built to take.
  if (Props.size() < kPropsSize || Props[0] >= 9 * 5 * 5) {
    Why = "bad LZMA properties";
    return std::nullopt;
  }
  Options.lc = Props[0] % 9;
  Options.lp = Props[0] / 9 % 5;
  Options.pb = Props[0] / 45;
  Options.dict_size = static_cast<uint32_t>(Props[1]) | static_cast<uint32_t>(Props[2]) << 8 |
                      static_cast<uint32_t>(Props[3]) << 16 | static_cast<uint32_t>(Props[4]) << 24;
  if (Options.dict_size < LZMA_DICT_SIZE_MIN) Options.dict_size = LZMA_DICT_SIZE_MIN;
  Stream St;
  lzma_ret Ret = lzma_alone_encoder(&St.S, &Options);
  if (Ret != LZMA_OK) {
    Why = "LZMA encoder: " + CodeText(Ret);
    return std::nullopt;
  }
  Bytes Out(Raw.size() + Raw.size() / 2 + 4096);
  St.S.next_in = Raw.data();
  St.S.avail_in = Raw.size();
  St.S.next_out = Out.data();
  St.S.avail_out = Out.size();
  for (;;) {
    Ret = lzma_code(&St.S, LZMA_FINISH);
    if (Ret == LZMA_STREAM_END) break;
    if (Ret != LZMA_OK) {
      Why = "LZMA encoder: " + CodeText(Ret);
      return std::nullopt;
    }
    if (St.S.avail_out == 0) {
      const size_t Done = Out.size();
      Out.resize(Done * 2);
      St.S.next_out = Out.data() + Done;
      St.S.avail_out = Out.size() - Done;
    }
  }
  Out.resize(static_cast<size_t>(St.S.total_out));
  if (Out.size() < kLzmaHeaderSize) {
    Why = "LZMA encoder wrote no header";
    return std::nullopt;
  }
  for (size_t I = 0; I < 8; I++)
    Out[kPropsSize + I] = static_cast<uint8_t>(static_cast<uint64_t>(Raw.size()) >> (8 * I));
  return Out;
}

}  // namespace fvtool
