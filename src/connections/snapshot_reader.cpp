// Reads the engine's "/connections" answer straight into the client's records
// with the JSON reader's event interface, without building the document first.
// The rules are those of normalize_connections_snapshot.
#include <cmath>

#include "connections/connections.hpp"

namespace ravu2::connections {

namespace {

using sax = nlohmann::json_sax<json>;

class SnapshotReader final : public sax {
public:
    ConnectionSnapshot snapshot;
    std::string error;

    bool null() override { return scalar(Scalar{Kind::Null}); }
    bool boolean(bool) override { return scalar(Scalar{Kind::Other}); }
    bool number_integer(number_integer_t v) override { return scalar(Scalar{Kind::Integer, v}); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(Scalar{Kind::Unsigned, 0, v}); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(Scalar{Kind::Float, 0, 0, v}); }
    bool string(string_t& v) override {
        Scalar s{Kind::String};
        s.text = &v;
        return scalar(s);
    }
    bool binary(binary_t&) override { return scalar(Scalar{Kind::Other}); }

    bool start_object(std::size_t) override {
        if (skip_) return ++skip_, true;
        if (where_ == Where::Start) return where_ = Where::Top, true;
        if (where_ == Where::List) {
            element_ = Element{};
            where_ = Where::Element;
            return true;
        }
        if (where_ == Where::Element && key_ == Key::Metadata) {
            element_.record.metadata = ConnectionMetadata{};
            where_ = Where::Metadata;
            return true;
        }
        // Any other object counts as a value of the wrong type for its key.
        scalar(Scalar{Kind::Other});
        return begin_skip();
    }
    bool end_object() override {
        if (skip_) return --skip_, true;
        switch (where_) {
            case Where::Top: where_ = Where::Done; return true;
            case Where::Element:
                if (element_.id_ok) snapshot.connections.push_back(std::move(element_.record));
                where_ = Where::List;
                return true;
            case Where::Metadata: where_ = Where::Element; return true;
            default: return true;
        }
    }
    bool start_array(std::size_t) override {
        if (skip_) return ++skip_, true;
        if (where_ == Where::Start) {
            where_ = Where::Done;
            return begin_skip();
        }
        if (where_ == Where::Top && key_ == Key::Connections) {
            snapshot.connections.clear();
            where_ = Where::List;
            return true;
        }
        if (where_ == Where::Element && key_ == Key::Chains) {
            element_.record.chains.clear();
            element_.record.outbound.reset();
            where_ = Where::Chains;
            return true;
        }
        scalar(Scalar{Kind::Other});
        return begin_skip();
    }
    bool end_array() override {
        if (skip_) return --skip_, true;
        if (where_ == Where::List) where_ = Where::Top;
        else if (where_ == Where::Chains) {
            if (!element_.record.chains.empty()) element_.record.outbound = element_.record.chains.front();
            where_ = Where::Element;
        }
        return true;
    }
    bool key(string_t& k) override {
        if (!skip_) key_ = key_of(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = e.what();
        return false;
    }

private:
    enum class Where { Start, Top, List, Element, Chains, Metadata, Done };
    // The keys this reader looks at; every other key is Other.
    enum class Key {
        Other, UploadTotal, DownloadTotal, Connections, Id, Upload, Download, Start, Rule, RulePayload, Chains,
        Metadata, Network, Type, SourceIP, SourcePort, DestinationIP, DestinationPort, Host, SniffHost, Process,
        ProcessPath, Uid, InboundName
    };
    static Key key_of(std::string_view k) {
        static const std::pair<std::string_view, Key> table[] = {
            {"uploadTotal", Key::UploadTotal}, {"downloadTotal", Key::DownloadTotal}, {"connections", Key::Connections},
            {"id", Key::Id}, {"upload", Key::Upload}, {"download", Key::Download}, {"start", Key::Start},
            {"rule", Key::Rule}, {"rulePayload", Key::RulePayload}, {"chains", Key::Chains}, {"metadata", Key::Metadata},
            {"network", Key::Network}, {"type", Key::Type}, {"sourceIP", Key::SourceIP}, {"sourcePort", Key::SourcePort},
            {"destinationIP", Key::DestinationIP}, {"destinationPort", Key::DestinationPort}, {"host", Key::Host},
            {"sniffHost", Key::SniffHost}, {"process", Key::Process}, {"processPath", Key::ProcessPath},
            {"uid", Key::Uid}, {"inboundName", Key::InboundName}};
        for (const auto& [name, key] : table)
            if (name == k) return key;
        return Key::Other;
    }
    enum class Kind { Null, Other, Integer, Unsigned, Float, String };
    struct Scalar {
        Kind kind;
        std::int64_t i = 0;
        std::uint64_t u = 0;
        double f = 0;
        std::string* text = nullptr;
    };
    struct Element {
        ConnectionRecord record;
        bool id_ok = false;
    };

    bool begin_skip() {
        skip_ = 1;
        return true;
    }

    static std::optional<std::uint64_t> total_rule(const Scalar& s) {
        if (s.kind == Kind::Unsigned) return s.u;
        if (s.kind == Kind::Integer) return s.i < 0 ? 0 : static_cast<std::uint64_t>(s.i);
        return std::nullopt;
    }
    // The reader hands over its buffer; the text is moved, not copied.
    static std::optional<std::string> text_of(const Scalar& s) {
        if (s.kind == Kind::String) return std::move(*s.text);
        return std::nullopt;
    }
    static std::string number_text(const Scalar& s) {
        if (s.kind == Kind::Unsigned) return std::to_string(s.u);
        if (s.kind == Kind::Integer) return std::to_string(s.i);
        return json(s.f).dump();
    }
    static bool is_number(const Scalar& s) { return s.kind == Kind::Integer || s.kind == Kind::Unsigned || s.kind == Kind::Float; }

    bool scalar(const Scalar& s) {
        if (skip_) return true;
        switch (where_) {
            case Where::Start: where_ = Where::Done; return true;
            case Where::Top:
                if (key_ == Key::UploadTotal) snapshot.upload_total_bytes = total_rule(s);
                else if (key_ == Key::DownloadTotal) snapshot.download_total_bytes = total_rule(s);
                else if (key_ == Key::Connections) snapshot.connections.clear();
                return true;
            case Where::Element: element_value(s); return true;
            case Where::Chains:
                if (s.kind == Kind::String) element_.record.chains.push_back(std::move(*s.text));
                return true;
            case Where::Metadata: metadata_value(s); return true;
            default: return true;
        }
    }

    void element_value(const Scalar& s) {
        auto& r = element_.record;
        if (key_ == Key::Id) {
            if (s.kind == Kind::String) r.id = std::move(*s.text), element_.id_ok = true;
            else if (is_number(s)) r.id = number_text(s), element_.id_ok = true;
            else element_.id_ok = false;
        } else if (key_ == Key::Upload) {
            r.upload_bytes = total_rule(s).value_or(0);
        } else if (key_ == Key::Download) {
            r.download_bytes = total_rule(s).value_or(0);
        } else if (key_ == Key::Start) {
            r.started_at = text_of(s);
        } else if (key_ == Key::Rule) {
            r.rule = text_of(s);
        } else if (key_ == Key::RulePayload) {
            r.rule_payload = text_of(s);
        } else if (key_ == Key::Chains) {
            r.chains.clear();
            r.outbound.reset();
        } else if (key_ == Key::Metadata) {
            r.metadata = ConnectionMetadata{};
        }
    }

    void metadata_value(const Scalar& s) {
        auto& m = element_.record.metadata;
        auto port = [&]() -> std::optional<std::string> {
            std::string out;
            if (s.kind == Kind::String) out = std::move(*s.text);
            else if (is_number(s)) out = number_text(s);
            else return std::nullopt;
            if (out.empty()) return std::nullopt;
            return out;
        };
        if (key_ == Key::Network) m.network = text_of(s);
        else if (key_ == Key::Type) m.type = text_of(s);
        else if (key_ == Key::SourceIP) m.source_ip = text_of(s);
        else if (key_ == Key::SourcePort) m.source_port = port();
        else if (key_ == Key::DestinationIP) m.destination_ip = text_of(s);
        else if (key_ == Key::DestinationPort) m.destination_port = port();
        else if (key_ == Key::Host) m.host = text_of(s);
        else if (key_ == Key::SniffHost) m.sniff_host = text_of(s);
        else if (key_ == Key::Process) m.process = text_of(s);
        else if (key_ == Key::ProcessPath) m.process_path = text_of(s);
        else if (key_ == Key::InboundName) m.inbound_name = text_of(s);
        else if (key_ == Key::Uid) {
            if (s.kind == Kind::Unsigned) m.uid = static_cast<std::uint32_t>(s.u);
            else if (s.kind == Kind::Integer && s.i >= 0) m.uid = static_cast<std::uint32_t>(s.i);
            else m.uid.reset();
        }
    }

    Where where_ = Where::Start;
    std::size_t skip_ = 0;
    Key key_ = Key::Other;
    Element element_;
};

}  // namespace

Result<ConnectionSnapshot> read_connections_snapshot(std::string_view body) {
    SnapshotReader reader;
    reader.snapshot.sampled_at_ms = now_ms_u64();
    reader.snapshot.state = "connected";
    bool ok = json::sax_parse(body.data(), body.data() + body.size(), &reader);
    if (!ok) return fail("PARSE_ERROR", reader.error.empty() ? "invalid JSON" : reader.error);
    return std::move(reader.snapshot);
}

}  // namespace ravu2::connections
