#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/rpc/transport.h"

namespace zembrant::rpc {

// Wraps a transport and records every Write (its bytes) and every Read (how
// many bytes it returned). Can be told to fail writes. Thread-safe.
class RecordingTransport : public Transport {
 public:
  explicit RecordingTransport(std::unique_ptr<Transport> inner) : inner_(std::move(inner)) {}

  base::Result<size_t> Read(char* buf, size_t size) override;
  base::Status Write(std::string_view data) override;
  base::Status Close() override;

  // From now on every Write fails with `error` without reaching the inner
  // transport, once `after` more writes have succeeded.
  void FailWrites(std::string error, size_t after = 0);

  std::vector<std::string> Writes() const;
  std::vector<size_t> ReadSizes() const;
  // Every byte written so far, in order.
  std::string Written() const;

 private:
  std::unique_ptr<Transport> inner_;
  mutable std::mutex mu_;
  std::vector<std::string> writes_;       // guarded by mu_
  std::vector<size_t> read_sizes_;        // guarded by mu_
  std::optional<std::string> fail_with_;  // guarded by mu_
  size_t fail_after_ = 0;                 // guarded by mu_
};

}  // namespace zembrant::rpc
