#!/bin/sh
# Makes throw-away certificates for the portal fake with the openssl tool, into
# the directory $1:
#   ca.pem            the test CA the client is given as its bundle
#   good.pem/.key     signed by the CA for localhost and 127.0.0.1
#   wrongname.pem/.key  signed by the CA for other.invalid only
#   selfsigned.pem/.key self-signed for localhost and 127.0.0.1
#   unknownca.pem/.key  for localhost and 127.0.0.1, signed by a CA the client does not know
set -eu
cd "$1"
ossl() { openssl "$@" >/dev/null 2>&1; }
ca() {  # name, common name
  ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" \
    -out "$1.pem" -days 30 -subj "/CN=$2" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"
}
leaf() {  # name, issuer, subject alt names
  ossl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" \
    -out "$1.csr" -subj "/CN=$1"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
  ossl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 30 \
    -extfile "$1.ext" -out "$1.pem"
  rm -f "$1.csr" "$1.ext"
}
ca ca "Portal Test CA"
ca otherca "Unknown Test CA"
leaf good ca "DNS:localhost,IP:127.0.0.1"
leaf wrongname ca "DNS:other.invalid"
leaf unknownca otherca "DNS:localhost,IP:127.0.0.1"
ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout selfsigned.key \
  -out selfsigned.pem -days 30 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"
rm -f ./*.srl otherca.key
