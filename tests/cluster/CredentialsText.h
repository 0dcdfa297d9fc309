#pragma once

// A NATS credentials file's text as nsc writes it, for the cases: a JWT
// whose signature no server would take, and a user's nkey seed that libnats
// takes (its checksum holds); a server without authentication lets a
// client with them in.

#include <QByteArray>

inline const QByteArray kCredentialsJwt =
    "eyJ0eXAiOiJKV1QiLCJhbGciOiJlZDI1NTE5LW5rZXkifQ.eyJzdWIiOiJVQUJDIn0.c2lnbmF0dXJl";
inline const QByteArray kCredentialsSeed = "SUAACAQDAQCQMBYIBEFAWDANBYHRAEISCMKBKFQXDAMRUGY4DUPB6IC5CQ";

// The JWT, a notice, the seed.
inline QByteArray credentialsText(const QByteArray &jwt = kCredentialsJwt, const QByteArray &seed = kCredentialsSeed)
{
    return "-----BEGIN NATS USER JWT-----\n" + jwt
           + "\n------END NATS USER JWT------\n\n"
             "************************* IMPORTANT *************************\n"
             "NKEY Seed printed below can be used to sign and prove identity.\n\n"
             "-----BEGIN USER NKEY SEED-----\n"
           + seed + "\n------END USER NKEY SEED------\n\n*************************************************************\n";
}
