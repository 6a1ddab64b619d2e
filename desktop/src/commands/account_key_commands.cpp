// The commands that change the account's keys, open ports for many keys, export and copy port
// lists, and sign out: the arguments, then the state's operations.
#include "commands/bodies.hpp"
#include "commands/main_thread.hpp"
#include "commands/outcome.hpp"
#include "commands/port_export.hpp"
#include "platform/clipboard.hpp"
#include "platform/known_folders.hpp"
#include "platform/save_dialog.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "state/port_plan.hpp"

// g++ 12 reports Asio's coroutine frame allocation as a mismatched delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qm::commands {

namespace {

#define QM_READ(name, expression)                                                                  \
    auto name = (expression);                                                                      \
    if (!name) co_return bridge_error(std::move(name.error()))

// OpenPortsResult as the page reads it: start, end, opened, failed, skipped.
OrderedJson open_ports_json(const OpenPortsResult& result) {
    OrderedJson opened = OrderedJson::array(), failed = OrderedJson::array(),
                skipped = OrderedJson::array();
    for (const auto& o : result.opened)
        opened.push_back(OrderedJson{{"keyId", o.key_id}, {"port", o.port}});
    for (const auto& f : result.failed)
        failed.push_back(OrderedJson{{"keyId", f.key_id}, {"message", f.message}});
    for (const auto& s : result.skipped)
        skipped.push_back(OrderedJson{{"keyId", s.key_id}, {"reason", s.reason}});
    OrderedJson out = OrderedJson::object();
    out["start"] = result.start;
    out["end"] = result.end;
    out["opened"] = std::move(opened);
    out["failed"] = std::move(failed);
    out["skipped"] = std::move(skipped);
    return out;
}

constexpr std::string_view kBuyUnsure = "Chưa rõ lượt mua có thành công không.";
constexpr std::string_view kRenewUnsure = "Chưa rõ lượt gia hạn có thành công không.";

// A charge the key list could not tell reaches the page as a kind of its own, so that it is shown
// as unknown rather than as the refusal its status would read as.
AppError as_unsure(AppError error, std::string_view message) {
    if (!error.unsure) return error;
    error.kind = "unsure";
    error.message = std::string(message);
    return error;
}

// A charge's failure as the page gets it: with the id its outcome is kept under, if it is.
CommandError charge_error(AppError error, std::string_view unsure_message,
                          const AppState::ChargeReceipt& receipt) {
    error = as_unsure(std::move(error), unsure_message);
    if (receipt.outcome == 0) return error;
    return KeptChargeError{std::move(error), receipt.outcome};
}

Result<PortList, AppError> port_list_text(AppState& state, const std::vector<std::int64_t>& ids) {
    return port_list_from(state.port_lines(ids), ids);
}

} // namespace

boost::asio::awaitable<Outcome> logout(Call call) {
    co_await call.state->logout();
    co_return OrderedJson(nullptr);
}

boost::asio::awaitable<Outcome> update_note(Call call) {
    QM_READ(id, call.args.integer("keyId"));
    QM_READ(note, call.args.text("note"));
    auto done = co_await call.state->update_note(*id, std::move(*note));
    if (!done) co_return std::unexpected(CommandError(std::move(done.error())));
    co_return OrderedJson(nullptr);
}

boost::asio::awaitable<Outcome> open_ports(Call call) {
    QM_READ(ids, call.args.integers("keyIds"));
    QM_READ(start, call.args.optional<std::uint16_t>("startPort", to_u16));
    auto opened = co_await call.state->open_ports(std::move(*ids), *start);
    if (!opened) co_return std::unexpected(CommandError(std::move(opened.error())));
    co_return open_ports_json(*opened);
}

boost::asio::awaitable<Outcome> buy_key(Call call) {
    QM_READ(key_type, call.args.text("keyType"));
    QM_READ(quantity, call.args.required<std::uint32_t>("quantity", to_u32));
    QM_READ(duration, call.args.required<std::uint32_t>("duration", to_u32));
    AppState::ChargeReceipt receipt{.window = true};
    auto bought =
        co_await call.state->buy_key(std::move(*key_type), *quantity, *duration, &receipt);
    if (!bought)
        co_return std::unexpected(charge_error(std::move(bought.error()), kBuyUnsure, receipt));
    OrderedJson out = OrderedJson::object();
    out["count"] = bought->count;
    out["keyIds"] = bought->key_ids;
    if (receipt.outcome != 0) out["outcomeId"] = receipt.outcome;
    co_return out;
}

boost::asio::awaitable<Outcome> renew_key(Call call) {
    QM_READ(id, call.args.integer("keyId"));
    QM_READ(duration, call.args.required<std::uint32_t>("duration", to_u32));
    AppState::ChargeReceipt receipt{.window = true};
    auto renewed = co_await call.state->renew_key(*id, *duration, &receipt);
    if (!renewed)
        co_return std::unexpected(charge_error(std::move(renewed.error()), kRenewUnsure, receipt));
    OrderedJson out = OrderedJson::object();
    out["expiredAt"] = OrderedJson(std::move(*renewed));
    if (receipt.outcome != 0) out["outcomeId"] = receipt.outcome;
    co_return out;
}

// [{id, charge "buy", keyType, quantity, duration, outcome, count, keyIds, error}
//  | {id, charge "renew", keyId, keyType, duration, outcome, expiredAt, error}], outcome "made",
//  "failed" or
// "unsure"; error as a failed call gives it, null when made. Each is kept until charges_shown names
// its id.
boost::asio::awaitable<Outcome> take_charge_outcomes(Call call) {
    auto told = co_await call.state->take_untold_charges();
    if (!told) co_return std::unexpected(CommandError(std::move(told.error())));
    OrderedJson out = OrderedJson::array();
    for (auto& outcome : *told) {
        OrderedJson item = OrderedJson::object();
        item["id"] = outcome.id;
        item["charge"] = outcome.renewal ? "renew" : "buy";
        if (outcome.renewal) item["keyId"] = outcome.key_id;
        item["keyType"] = outcome.key_type;
        if (!outcome.renewal) item["quantity"] = outcome.quantity;
        item["duration"] = outcome.duration;
        switch (outcome.verdict) {
        case ChargeVerdict::Made:
            item["outcome"] = "made";
            break;
        case ChargeVerdict::NotMade:
            item["outcome"] = "failed";
            break;
        case ChargeVerdict::Unknown:
            item["outcome"] = "unsure";
            break;
        }
        if (outcome.renewal) {
            item["expiredAt"] = OrderedJson(std::move(outcome.expired_at));
        } else {
            item["count"] = outcome.bought.count;
            item["keyIds"] = outcome.bought.key_ids;
        }
        item["error"] = outcome.error ? to_json(as_unsure(std::move(*outcome.error),
                                                          outcome.renewal ? kRenewUnsure : kBuyUnsure))
                                      : OrderedJson(nullptr);
        out.push_back(std::move(item));
    }
    co_return out;
}

boost::asio::awaitable<Outcome> export_ports(Call call) {
    QM_READ(ids, call.args.integers("keyIds"));
    // The text is made before the dialog opens: keys changed meanwhile do not change the file.
    auto list = port_list_text(*call.state, *ids);
    if (!list) co_return std::unexpected(CommandError(std::move(list.error())));
    auto services = call.services;
    using Choice = std::optional<Result<std::filesystem::path, std::string>>;
    ChooseSaveLocation choose =
        [services](platform::SaveDialogOptions options) -> boost::asio::awaitable<Choice> {
        std::function<Choice()> ask = [services, options = std::move(options)] {
            return services->save_dialog->choose(options);
        };
        auto answer = co_await on_main_thread(*services->shell, std::move(ask));
        co_return answer ? std::move(*answer) : Choice();
    };
    std::optional<std::filesystem::path> downloads;
    if (services->known_folders) downloads = services->known_folders->downloads();
    co_return to_outcome(co_await export_port_list(std::move(*list), call.state->now(),
                                                   std::move(downloads), std::move(choose)));
}

#undef QM_READ

Outcome copy_ports(Call& call) {
    auto ids = call.args.integers("keyIds");
    if (!ids) return bridge_error(std::move(ids.error()));
    auto list = port_list_text(*call.state, *ids);
    if (!list) return std::unexpected(CommandError(std::move(list.error())));
    if (auto written = call.services->clipboard->write_text(list->text); !written)
        return app_error("clipboard", std::move(written.error()));
    return export_result_json(*list, std::nullopt);
}

// The ids of the kept outcomes the page showed: told to nobody again. What it did not name stays
// kept for its account.
Outcome charges_shown(Call& call) {
    auto ids = call.args.integers("ids");
    if (!ids) return bridge_error(std::move(ids.error()));
    std::vector<std::uint64_t> shown;
    for (const auto id : *ids)
        if (id > 0) shown.push_back(static_cast<std::uint64_t>(id));
    call.state->charges_shown(shown);
    return OrderedJson(nullptr);
}

} // namespace qm::commands
