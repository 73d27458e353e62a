#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/base/context.h"
#include "pkg/common/base/result.h"

namespace zembrant::rpc {

// What a call needs of its request and response: encoding the one and
// decoding the other. The RPC layer never sees the message types.
class CallCodec {
 public:
  virtual ~CallCodec() = default;
  // Appends the encoded request to `buffer`.
  virtual base::Status EncodeRequest(std::string& buffer) = 0;
  // Fills the response from `data`, which is only valid during the call.
  virtual base::Status DecodeResponse(std::string_view data) = 0;
};

// Adapts an encoding object (Marshal/Unmarshal, and MarshalAppend when it
// has one) and a request/response pair to a CallCodec. Lives on the stack
// of one call.
template <typename Encoding, typename Request, typename Response>
class EncodingCodec final : public CallCodec {
 public:
  EncodingCodec(const Encoding& encoding, const Request& request, Response& response)
      : encoding_(encoding), request_(request), response_(response) {}

  base::Status EncodeRequest(std::string& buffer) override {
    if constexpr (requires { encoding_.MarshalAppend(buffer, request_); }) {
      return encoding_.MarshalAppend(buffer, request_);
    } else {
      auto bytes = encoding_.Marshal(request_);
      if (!bytes) return base::Fail(std::move(bytes.error()));
      buffer.append(*bytes);
      return base::Ok();
    }
  }
  base::Status DecodeResponse(std::string_view data) override {
    return encoding_.Unmarshal(data, response_);
  }

 private:
  const Encoding& encoding_;
  const Request& request_;
  Response& response_;
};

// Something that makes unary calls: an RpcConnection, or a fake in tests.
class Invoker {
 public:
  virtual ~Invoker() = default;

  virtual base::Status InvokeCodec(const std::shared_ptr<base::Context>& ctx,
                                   std::string_view path, CallCodec& codec) = 0;

  using Done = std::move_only_function<void(base::Status)>;
  // The same call without waiting for it: `done` gets the outcome once, on
  // the thread that ends the call. `path` and `codec` outlive that. An
  // invoker that can only block makes the call here and calls `done`
  // before returning.
  virtual void InvokeCodecThen(const std::shared_ptr<base::Context>& ctx, std::string_view path, CallCodec& codec,
                               Done done) {
    done(InvokeCodec(ctx, path, codec));
  }

  // Calls the method at `path` with `request` and fills `response`.
  template <typename Encoding, typename Request, typename Response>
  base::Status Invoke(const std::shared_ptr<base::Context>& ctx, std::string_view path,
                      const Encoding& encoding, const Request& request, Response& response) {
    EncodingCodec<Encoding, Request, Response> codec(encoding, request, response);
    return InvokeCodec(ctx, path, codec);
  }
};

// One connection to an agent, as a host task uses it: calls, then Close,
// which ends the connection and closes its transport.
class Connection : public Invoker {
 public:
  virtual base::Status Close() = 0;
};

}  // namespace zembrant::rpc
