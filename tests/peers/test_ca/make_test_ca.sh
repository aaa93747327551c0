#!/bin/sh
# Makes a throw-away certificate authority and server certificates for HTTPS
# and websocket test peers, with the openssl tool, into the directory $1:
#   ca.pem / ca.key            the test CA (in no system store)
#   server.pem / server.key    signed by the CA for localhost and 127.0.0.1
#   wrongname.pem / .key       signed by the CA for "other.invalid" only
#   expired.pem / .key         signed by the CA for localhost and 127.0.0.1, expired in 2020
#   selfsigned.pem / .key      self-signed for localhost and 127.0.0.1
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
ossl() { openssl "$@" >/dev/null 2>&1; }

ossl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
  -subj "/CN=Zelvo Test CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign"

cat > ca.cnf <<CNF
[ ca ]
default_ca = test
[ test ]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[ any ]
commonName = supplied
CNF
: > index.txt
echo 1000 > serial

# name, subject alt names, extra ca arguments
issue() {
  ossl req -new -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" \
    -addext "subjectAltName=$3" -addext "basicConstraints=CA:FALSE" \
    -addext "extendedKeyUsage=serverAuth"
  shift 3
  ossl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in "$name.csr" -out "$name.pem" \
    -notext "$@"
}
name=server;    issue server localhost "DNS:localhost,IP:127.0.0.1" -days 3650
name=wrongname; issue wrongname other.invalid "DNS:other.invalid" -days 3650
name=expired;   issue expired localhost "DNS:localhost,IP:127.0.0.1" \
  -startdate 20200101000000Z -enddate 20200102000000Z

ossl req -x509 -newkey rsa:2048 -nodes -keyout selfsigned.key -out selfsigned.pem -days 3650 \
  -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"
rm -f ./*.csr ./*.old ./10*.pem index.txt* serial* ca.cnf
