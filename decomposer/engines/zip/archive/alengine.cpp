#include "decomposer/engines/zip/archive/alengine.h"

#include <new>

#include "decomposer/engines/zip/pkdecompressor.h"

namespace al {

std::unique_ptr<ALDecompressor> ALCopyDecompressor::Clone(int32_t type) const {
  if (type != 0 && type != -1) return nullptr;
  return std::unique_ptr<ALDecompressor>(new (std::nothrow) ALCopyDecompressor());
}

int32_t ALCopyDecompressor::Decompress(ALStorage* input, ALStorage* output, int64_t compressedLength, int64_t) {
  ALOpenCreateGuard guard(input, output);
  if (input->Status() < 0) return error_.CopyError(input->Error()).Code();
  if (output->Status() < 0) return error_.CopyError(output->Error()).Code();
  output->StartCrc();
  // Block copies straight out of the input's buffer. While a whole input
  // buffer's worth is left, an empty input buffer is not filled: the file
  // is read straight into the output's buffer, which saves copying every
  // byte of a large member once more. The output is flushed at the same
  // points either way (each time its buffer is full); the member's last
  // bytes come through the input's buffer, which then holds what follows
  // them as before.
  int64_t left = compressedLength;
  while (left > 0) {
    size_t n = 0;
    const uint8_t* p = input->InputBytes(&n);
    if (n == 0) {
      if (left >= input->BufferSize() && input->CanReadUnbuffered() && output->IsOpen()) {
        if (output->Status() < 0) break;
        size_t room = 0;
        uint8_t* at = output->OutputRoom(&room);
        if (room == 0) {
          if (output->FlushBuffer() < 0) break;
          continue;
        }
        const int32_t got = input->ReadUnbuffered(at, size_t(std::min<int64_t>(left, int64_t(room))));
        if (got < 0) break;
        output->Produced(size_t(got));
        left -= got;
        continue;
      }
      if (input->Refill() < 0) break;
      continue;
    }
    size_t take = size_t(std::min<int64_t>(left, int64_t(n)));
    size_t put = output->WriteBuffer(p, take);
    input->Consume(take);
    left -= int64_t(take);
    if (put != take) break;
  }
  output->FlushBuffer();
  if (input->Status() < 0) return error_.CopyError(input->Error()).Code();
  if (output->Status() < 0) return error_.CopyError(output->Error()).Code();
  return error_.Code();
}

ALPrototypeSet::ALPrototypeSet(const ALPrototypeSet& other) {
  for (const auto& p : other.decompressors_) {
    if (auto c = p->Clone(-1)) decompressors_.push_back(std::move(c));
  }
  for (const auto& p : other.storages_) {
    if (auto c = p->Clone("", -1)) storages_.push_back(std::move(c));
  }
  for (const auto& p : other.cryptos_) {
    if (auto c = p->Clone(-1)) cryptos_.push_back(std::move(c));
  }
}

std::unique_ptr<ALDecompressor> ALPrototypeSet::CreateDecompressor(int32_t type) const {
  for (const auto& p : decompressors_) {
    if (auto c = p->Clone(type)) return c;
  }
  return nullptr;
}

std::unique_ptr<ALStorage> ALPrototypeSet::CreateStorage(const char* name, int32_t type) const {
  for (const auto& p : storages_) {
    if (auto c = p->Clone(name, type)) return c;
  }
  return nullptr;
}

std::unique_ptr<ALCrypto> ALPrototypeSet::CreateCrypto(int32_t type) const {
  for (const auto& p : cryptos_) {
    if (auto c = p->Clone(type)) return c;
  }
  return nullptr;
}

ALPrototypeSet MakeZipPrototypes() {
  ALPrototypeSet set;
  set.Add(std::unique_ptr<ALDecompressor>(new ALPkDecompressor()));
  set.Add(std::unique_ptr<ALDecompressor>(new ALCopyDecompressor()));
  set.Add(std::unique_ptr<ALStorage>(new ALFile("", 4096, 0)));
  return set;
}

}  // namespace al
