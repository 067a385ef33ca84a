// The models an OpenAI-compatible provider offers, from its "/v1/models" listing.
//
//   Result<std::vector<FetchedModel>> models = FetchModels(ctx, api_key, "https://api.x.com/v1");
//   std::string body = *base::ToJSON(FetchModelsResponse{.Models = *models});  // {"models":[...]}
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace molvek::chat {

inline constexpr std::chrono::milliseconds kFetchModelsTimeout{20000};
inline constexpr std::size_t kFetchModelsMaxBody = 8388608;

struct FetchModelsRequest {
  std::string APIKey;
  std::string BaseURL;
};

struct FetchedModel {
  std::string ID;
  std::string Name;
  std::vector<std::string> Capabilities;
  std::vector<std::string> InputModalities;
  std::optional<std::int64_t> MaxOutputTokens;
  std::optional<std::int64_t> ContextWindow;
  std::optional<boost::json::object> Inference;
};

struct FetchModelsResponse {
  std::vector<FetchedModel> Models;
};

// One GET of the listing, bounded by the time-out (connection, headers and body) and the
// caller's context. A blank base URL fails as ErrInvalidRequest without any network access.
base::Result<std::vector<FetchedModel>> FetchModels(const base::Context& ctx, std::string_view api_key,
                                                    std::string_view base_url,
                                                    std::chrono::milliseconds timeout = kFetchModelsTimeout);

// The first of the values that reads as an integer above 0.
std::optional<std::int64_t> parsePositiveInt64(std::initializer_list<const boost::json::value*> values);
// The known settings of an "inference" object; none when nothing known remains.
std::optional<boost::json::object> parseModelInference(const boost::json::value* value);

}  // namespace molvek::chat

template <>
struct molvek::base::JsonFields<molvek::chat::FetchModelsRequest> {
  using T = molvek::chat::FetchModelsRequest;
  static constexpr std::string_view kName = "FetchModelsRequest";
  static constexpr auto kFields = std::make_tuple(JsonField("api_key", &T::APIKey), JsonField("base_url", &T::BaseURL));
};

template <>
struct molvek::base::JsonFields<molvek::chat::FetchedModel> {
  using T = molvek::chat::FetchedModel;
  static constexpr std::string_view kName = "FetchedModel";
  static constexpr auto kFields = std::make_tuple(
      JsonField("id", &T::ID), JsonField("name", &T::Name), JsonField("capabilities", &T::Capabilities, kOmitEmpty),
      JsonField("inputModalities", &T::InputModalities, kOmitEmpty),
      JsonField("maxOutputTokens", &T::MaxOutputTokens, kOmitEmpty),
      JsonField("contextWindow", &T::ContextWindow, kOmitEmpty), JsonField("inference", &T::Inference, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::chat::FetchModelsResponse> {
  using T = molvek::chat::FetchModelsResponse;
  static constexpr std::string_view kName = "FetchModelsResponse";
  static constexpr auto kFields = std::make_tuple(JsonField("models", &T::Models));
};
