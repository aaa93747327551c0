#!/usr/bin/python3
"""Writes a test CA, server certificates (right name, wrong name) and a
certificate from an unknown CA into the given directory."""
import datetime
import ipaddress
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def make_ca(cn):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name(cn)).issuer_name(name(cn))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False,
                                         False), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_leaf(ca_key, ca_cert, dns):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.utcnow()
    sans = [x509.DNSName(dns)]
    cert = (x509.CertificateBuilder().subject_name(name(dns)).issuer_name(ca_cert.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName(sans), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(ca_key, hashes.SHA256()))
    return key, cert


def main():
    d = sys.argv[1]
    ca_key, ca = make_ca("Zelvo Test CA")
    write(d + "/ca.pem", ca.public_bytes(serialization.Encoding.PEM))
    other_key, other = make_ca("Unknown Test CA")
    for label, issuer_key, issuer, dns in [("good", ca_key, ca, "localhost"),
                                           ("wrongname", ca_key, ca, "wrong.example"),
                                           ("unknownca", other_key, other, "localhost")]:
        key, cert = make_leaf(issuer_key, issuer, dns)
        write("%s/%s.pem" % (d, label), cert.public_bytes(serialization.Encoding.PEM))
        write("%s/%s.key" % (d, label), key_pem(key))


if __name__ == "__main__":
    main()
