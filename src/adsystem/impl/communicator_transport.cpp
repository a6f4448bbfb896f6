// The Communicator's transport: requests completed with the base data, written as indented JSON,
// signed with "Content-Hash" and posted; answers handed back only with a matching signature; the
// "err" report. No network or validation failure reaches the caller: it gets no answer.
#include <string>
#include <utility>

#include "adsystem/impl/communicator.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace adsystem::impl {

using platform::Error;
using platform::ErrorKind;
using platform::JsonNode;

namespace {

// The platform's digest as the signature's text; a digest of the wrong length is refused.
std::string checkedDigest(std::string hex) {
  if (hex.size() != 40) throw Error(ErrorKind::Failure, "There was an error creating the hash");
  return hex;
}

// SHA-1 of the secret key followed by `data`, both as UTF-8 (the JSON texts signed here are so
// already; a host's key may hold an unpaired surrogate). The key is fed to the hasher, never put
// together with the data, logged or kept.
std::string signatureOf(const Parameters& parameters, std::string_view data) {
  platform::Hasher hasher(platform::HashAlgorithm::Sha1);
  if (const platform::Text key = parameters.Get<platform::Text>(EKey::COMMUNICATOR_SECRET_KEY))
    hasher.update(platform::toValidUtf8(*key));
  hasher.update(platform::toValidUtf8(data));
  return checkedDigest(hasher.finishHex());
}

// Exact and case-sensitive, in a time that does not depend on where the texts differ.
bool equalInConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i)
    difference = static_cast<unsigned char>(difference | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return difference == 0;
}

std::string memberText(const JsonNode& object, std::string_view name) {
  const JsonNode* member = object.find(name);
  return member && member->isText() ? std::string(member->asText()) : std::string();
}

}  // namespace

std::optional<std::string> Communicator::SendRequest(JsonNode& values, bool addBaseData) {
  return SendRequestToAddress(SERVER_ADDRESS_, values, addBaseData);
}

std::optional<std::string> Communicator::SendRequestToAddress(const std::string& address, JsonNode& values,
                                                              bool addBaseData) {
  try {
    return validated(address, services_->http->send(signedRequest(address, values, addBaseData)));
  } catch (const std::exception& e) {
    services_->log->write("Communicator: the exchange with " + address + " failed: " + e.what());
    return std::nullopt;
  }
}

void Communicator::SendRequestAsync(JsonNode values, bool addBaseData, OnAnswer onAnswer) {
  platform::HttpRequest request;
  try {
    request = signedRequest(SERVER_ADDRESS_, values, addBaseData);
  } catch (const std::exception& e) {
    services_->log->write("Communicator: the exchange with " + SERVER_ADDRESS_ + " failed: " + e.what());
    return onAnswer(std::nullopt);
  }
  services_->http->sendAsync(std::move(request), [self = shared_from_this(), onAnswer = std::move(onAnswer)](
                                                     std::exception_ptr error, platform::HttpResponse response) {
    std::optional<std::string> answer;
    try {
      if (error) std::rethrow_exception(error);
      answer = self->validated(self->SERVER_ADDRESS_, std::move(response));
    } catch (const std::exception& e) {
      self->services_->log->write("Communicator: the exchange with " + self->SERVER_ADDRESS_ + " failed: " + e.what());
    }
    onAnswer(std::move(answer));
  });
}

platform::HttpRequest Communicator::signedRequest(const std::string& uri, JsonNode& values, bool addBaseData) {
  if (addBaseData) {
    std::lock_guard lock(sendDataLock_);
    for (const auto& [name, value] : sendData_.members())
      if (!values.find(name)) values.set(name, value);
  }
  platform::HttpRequest request;
  request.method = platform::HttpMethod::Post;
  request.url = uri;
  request.body = values.toIndented();
  request.headers = {{"Content-Type", "application/json"}, {"Content-Hash", GetHash(request.body)}};
  request.maxBodyBytes = services_->deployment->wholeNumber(kMaxAnswerSetting, kDefaultMaxAnswerBytes);
  return request;
}

std::optional<std::string> Communicator::validated(const std::string& uri, platform::HttpResponse&& response) const {
  const auto received = response.header("Content-Hash");
  if (!received) {
    services_->log->write("Communicator: the answer from " + uri + " carries no \"Content-Hash\"");
    return std::nullopt;
  }
  // The body as text: bytes that are not UTF-8 read as U+FFFD, and the signature covers that text.
  // It is moved on, never copied, when it is valid already.
  std::string body = std::move(response.body);
  platform::makeValidUtf8(body);
  auto answer = GetValidatedData(std::move(body), *received);
  if (!answer) services_->log->write("Communicator: the answer from " + uri + " fails its \"Content-Hash\"");
  return answer;
}

std::optional<std::string> Communicator::GetValidatedData(std::string response, const std::string& hash) const {
  if (!equalInConstantTime(signatureOf(*parameters_, response), hash)) return std::nullopt;
  return response;
}

std::string Communicator::GetHash(std::string_view data) const { return signatureOf(*parameters_, data); }

std::string Communicator::Sha1Hex(std::string_view data) {
  return checkedDigest(platform::sha1Hex(platform::toValidUtf8(data)));
}

void Communicator::ReportError(const platform::Text& message, bool block) {
  if (!message) throw Error(ErrorKind::NullPointer, "Communicator.ReportError: the message is null");
  JsonNode report = JsonNode::object();
  report.set("cm", JsonNode::text("err"));
  const platform::Text app = parameters_->Get<platform::Text>(EKey::COMMUNICATOR_APP_ID);
  report.set("app", app ? JsonNode::text(*app) : JsonNode::null());
  {
    std::lock_guard lock(sendDataLock_);
    for (const char* name : {"version", "device", "os", "did"}) report.set(name, JsonNode::text(memberText(sendData_, name)));
  }
  report.set("msg", JsonNode::text(platform::base64Encode(platform::toValidUtf8(*message))));

  if (block) {
    SendRequest(report, false);
    return;
  }
  // Signing is work for the pool, as before; only the wait moved to the network engine.
  services_->scheduler->post([self = shared_from_this(), report = std::move(report)]() mutable {
    self->SendRequestAsync(std::move(report), false, [](const std::optional<std::string>&) {});
  });
}

}  // namespace adsystem::impl
