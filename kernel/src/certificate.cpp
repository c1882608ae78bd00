#include "certificate.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <openssl/evp.h>

#include "number_format.hpp"
#include "utc_text.hpp"

namespace tolsa {

CertificateBuilder::CertificateBuilder(std::string action_id, std::string agent_id, UtcTime decided_at)
    : action_id_(std::move(action_id)), agent_id_(std::move(agent_id)), decided_at_(decided_at) {}

CertificateBuilder& CertificateBuilder::with_margins(Margins margins) {
    margins_ = std::move(margins);
    return *this;
}

CertificateBuilder& CertificateBuilder::decision(Decision decision) {
    decision_ = std::move(decision);
    return *this;
}

CertificateBuilder& CertificateBuilder::zone(Zone zone) {
    zone_ = zone;
    return *this;
}

CertificateBuilder& CertificateBuilder::binding_constraint(std::string name) {
    binding_constraint_ = std::move(name);
    return *this;
}

CertificateBuilder& CertificateBuilder::drift_budget(double budget) {
    drift_budget_ = budget;
    return *this;
}

CertificateBuilder& CertificateBuilder::domain_context(DomainContext context) {
    domain_context_ = std::move(context);
    return *this;
}

namespace {

// The canonical string appended to `out`.
void append_canonical(std::string& out, std::string_view action_id, std::string_view agent_id,
                      const UtcTime& decided_at, const Margins& margins,
                      std::string_view decision_piece, Zone zone) {
    const std::string_view zone_piece = zone_name(zone);

    // Fixed labels, the longest timestamp, at most 25 characters per rendered margin.
    std::size_t size = 128 + action_id.size() + agent_id.size() + decision_piece.size() + zone_piece.size();
    for (const auto& [name, margin] : margins) {
        size += 40 + name.size();
    }
    out.reserve(out.size() + size);

    out.append("action:").append(action_id);
    out.append("|agent:").append(agent_id);
    out.append("|decided_at:");
    append_rfc3339(out, decided_at);
    for (const auto& [name, margin] : margins) {
        out.append("|channel:").append(name).push_back(':');
        append_exponent17(out, margin);
    }
    out.append("|decision:").append(decision_piece);
    out.append("|zone:").append(zone_piece);
}

}  // namespace

Certificate::Certificate(CertificateBuilder&& builder)
    : action_id_(std::move(builder.action_id_)),
      agent_id_(std::move(builder.agent_id_)),
      decided_at_(builder.decided_at_),
      margins_(std::move(builder.margins_)),
      decision_(builder.decision_ ? std::move(*builder.decision_) : Decision{Certified{}}),
      decision_text_(tolsa::decision_text(decision_)),
      zone_(builder.zone_.value_or(Zone::Safe)),
      binding_constraint_(std::move(builder.binding_constraint_)),
      drift_budget_(builder.drift_budget_),
      domain_context_(std::move(builder.domain_context_)) {
    {
        // Rendered into a buffer this thread keeps, so sealing allocates nothing for it.
        thread_local std::string canonical;
        canonical.clear();
        append_canonical(canonical, action_id_, agent_id_, decided_at_, margins_, decision_text_, zone_);
        deterministic_hash_ = sha256_hex(canonical);
        if (canonical.capacity() > 4096) {
            canonical = std::string();  // one huge identifier does not pin its memory for good
        }
    }
    certificate_id_.reserve(37);
    certificate_id_.append("cert-").append(deterministic_hash_, 0, 32);
}

Certificate CertificateBuilder::build() && { return Certificate(std::move(*this)); }

std::string canonical_string(std::string_view action_id, std::string_view agent_id,
                             const UtcTime& decided_at, const Margins& margins,
                             const Decision& decision, Zone zone) {
    return canonical_string_of_text(action_id, agent_id, decided_at, margins, decision_text(decision),
                                    zone);
}

std::string canonical_string_of_text(std::string_view action_id, std::string_view agent_id,
                                     const UtcTime& decided_at, const Margins& margins,
                                     std::string_view decision_piece, Zone zone) {
    std::string out;
    append_canonical(out, action_id, agent_id, decided_at, margins, decision_piece, zone);
    return out;
}

namespace {

// The digest cannot fail for in-memory input; if OpenSSL still reports a failure the process
// state is beyond repair, and a certificate with a wrong hash would be worse than no process.
[[noreturn]] void digest_broken(const char* what) noexcept {
    std::fputs("tolsa kernel: SHA-256 unavailable (", stderr);
    std::fputs(what, stderr);
    std::fputs("); aborting\n", stderr);
    std::abort();
}

// Fetched once and never freed: freeing at exit could race OpenSSL's own cleanup handler.
const EVP_MD* sha256_digest() noexcept {
    static const EVP_MD* const md = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (fetched == nullptr) digest_broken("EVP_MD_fetch");
        return fetched;
    }();
    return md;
}

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// One context per thread, reused: re-initialising it is about half the cost of a fresh one.
EVP_MD_CTX* thread_digest_context() noexcept {
    thread_local const std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx = [] {
        EVP_MD_CTX* made = EVP_MD_CTX_new();
        if (made == nullptr) digest_broken("EVP_MD_CTX_new");
        return std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>(made);
    }();
    return ctx.get();
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    const EVP_MD* md = sha256_digest();
    EVP_MD_CTX* ctx = thread_digest_context();
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1) digest_broken("EVP_DigestInit_ex2");
    if (EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1) digest_broken("EVP_DigestUpdate");
    if (EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1 || length != 32) {
        digest_broken("EVP_DigestFinal_ex");
    }

    // Each byte's two digits come from one table entry.
    static constexpr auto pairs = [] {
        constexpr char hex[] = "0123456789abcdef";
        std::array<char, 512> table{};
        for (std::size_t i = 0; i < 256; ++i) {
            table[2 * i] = hex[i >> 4];
            table[2 * i + 1] = hex[i & 0x0f];
        }
        return table;
    }();
    std::string out;
    out.resize_and_overwrite(64, [&](char* data, std::size_t) noexcept {
        for (std::size_t i = 0; i < 32; ++i) {
            std::memcpy(data + 2 * i, &pairs[2 * std::size_t{digest[i]}], 2);
        }
        return std::size_t{64};
    });
    return out;
}

}  // namespace tolsa
