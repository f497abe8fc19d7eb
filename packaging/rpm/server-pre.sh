getent group zentra-pass-server >/dev/null || groupadd -r zentra-pass-server
getent passwd zentra-pass-server >/dev/null || \
  useradd -r -g zentra-pass-server -d /var/lib/zentra-pass-server -s /sbin/nologin \
    -c "Zentra Pass server" zentra-pass-server
exit 0
