#pragma once
// A certificate authority and a server certificate for 127.0.0.1, made fresh for each test run,
// so that TLS is tested for real without any key on disk in the repository.
#include <string>

namespace qm::testing {

struct TestCertificates {
    std::string ca_pem;          // what the client trusts
    std::string server_cert_pem; // for IP 127.0.0.1 and DNS localhost, signed by the CA
    std::string server_key_pem;

    // `common_name` names the authority, so two sets can be told apart.
    static TestCertificates make(const std::string& common_name = "Quillmark Test CA");
};

} // namespace qm::testing
