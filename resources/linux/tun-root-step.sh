#!/bin/sh
# The root step of the one-time TUN set-up. The client runs it as root through
# pkexec or sudo ("/bin/sh -c" with the positional parameters set in front of
# this text). The text itself is fixed and embedded in the client; everything
# that differs between machines and accounts arrives as an argument and is only
# ever used quoted. Full-line comments are left out of the embedded text.
#
# Arguments: the parts to run, in any order, then values as name=value.
#   copy       copy the user's engine into the store (refused unless it has the
#              build's digest), rebuild the account's folder with only this
#              version's link, give every other account's folder root's
#              ownership and its access list, and strip and remove stored copies
#              that no account's folder links any more
#   sudo-rule  install the checked rule that lets the account grant the
#              capabilities again without a password
#   dns-rule   install the rule that lets active sessions use resolved's DNS
#              actions
#   grant      set the capabilities on the stored copy
#
#   product=DIR          folder of the stored copies and the accounts' folders
#   version=NAME         engine version: the folder name of its copy and links
#   uid=N                account the link is made for
#   digest=HEX           SHA-256 of the build's engine, lower-case
#   caps=TEXT            capabilities the grant sets
#   setcap=FILE          the system's setcap
#   engine=FILE          the user's engine (copy)
#   setfacl=FILE         the system's setfacl (copy)
#   acl_before_uid=TEXT  access list of an account's folder, the text before
#   acl_after_uid=TEXT   and after that account's uid (copy)
#   sudo_rule_file=FILE sudo_rule_text=TEXT sudo_rule_check=FILE  (sudo-rule;
#                        the check is visudo)
#   dns_rule_file=FILE dns_rule_text=TEXT  (dns-rule)
#
# The names in the code say "sudo rule" and "DNS rule" rather than the names of
# their files or tools, so a line without those parts mentions neither.
#
# Everything written is created private (umask 077) and opened up only once it
# is complete and checked. The exit status is that of the first command that
# failed; 2 with a message for an argument that is not acceptable.

umask 077
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

copy='' sudo_rule='' dns_rule='' grant=''
product='' version='' uid='' digest='' caps='' setcap='' engine='' setfacl=''
acl_before_uid='' acl_after_uid=''
sudo_rule_file='' sudo_rule_text='' sudo_rule_check='' dns_rule_file='' dns_rule_text=''

refuse() {
    printf 'tun set-up: %s\n' "$1" >&2
    exit 2
}

for arg do
    case $arg in
        copy) copy=1 ;;
        sudo-rule) sudo_rule=1 ;;
        dns-rule) dns_rule=1 ;;
        grant) grant=1 ;;
        product=*) product=${arg#*=} ;;
        version=*) version=${arg#*=} ;;
        uid=*) uid=${arg#*=} ;;
        digest=*) digest=${arg#*=} ;;
        caps=*) caps=${arg#*=} ;;
        setcap=*) setcap=${arg#*=} ;;
        engine=*) engine=${arg#*=} ;;
        setfacl=*) setfacl=${arg#*=} ;;
        acl_before_uid=*) acl_before_uid=${arg#*=} ;;
        acl_after_uid=*) acl_after_uid=${arg#*=} ;;
        sudo_rule_file=*) sudo_rule_file=${arg#*=} ;;
        sudo_rule_text=*) sudo_rule_text=${arg#*=} ;;
        sudo_rule_check=*) sudo_rule_check=${arg#*=} ;;
        dns_rule_file=*) dns_rule_file=${arg#*=} ;;
        dns_rule_text=*) dns_rule_text=${arg#*=} ;;
        *) refuse "unknown argument ${arg%%=*}" ;;
    esac
done

# $1 names the value $2 in the message.
absolute() {
    case $2 in
        /*) ;;
        *) refuse "$1 is not an absolute path" ;;
    esac
}

absolute product "$product"
absolute setcap "$setcap"
case $version in
    '' | . | .. | */*) refuse "version is not a folder name" ;;
esac
case $uid in
    '' | *[!0-9]*) refuse "uid is not a number" ;;
esac
case $digest in
    *[!0-9a-f]*) refuse "digest is not lower-case hex" ;;
esac
[ "${#digest}" -eq 64 ] || refuse "digest is not 64 digits"
[ -n "$caps" ] || refuse "no capabilities"
if [ -n "$copy" ]; then
    absolute engine "$engine"
    absolute setfacl "$setfacl"
    if [ -z "$acl_before_uid" ] || [ -z "$acl_after_uid" ]; then refuse "no access list"; fi
fi
if [ -n "$sudo_rule" ]; then
    absolute sudo_rule_file "$sudo_rule_file"
    absolute sudo_rule_check "$sudo_rule_check"
fi
if [ -n "$dns_rule" ]; then
    absolute dns_rule_file "$dns_rule_file"
fi

store_dir=$product/$version
store=$store_dir/sing-box
store_tmp=$store_dir/.sing-box.tmp
user_dir=$product/u$uid
link_dir=$user_dir/$version

digest_is() {
    [ "$(sha256sum < "$1" | cut -d ' ' -f 1)" = "$digest" ]
}

# $1 the folder kept for the account with uid $2.
keep_folder() {
    "$setfacl" --set "$acl_before_uid$2$acl_after_uid" "$1"
}

# The stored copy is kept when it already has the build's digest (other
# accounts' links share it); otherwise the user's engine is copied in and checked.
store_engine() {
    if [ -f "$store" ] && [ ! -L "$store" ] && digest_is "$store"; then
        return 0
    fi
    if ! { rm -f "$store_tmp" && cat -- "$engine" > "$store_tmp" && digest_is "$store_tmp" &&
        chown root:root "$store_tmp" && chmod 755 "$store_tmp" && mv -f "$store_tmp" "$store"; }; then
        rm -f "$store_tmp"
        echo 'sing-box digest check failed' >&2
        return 1
    fi
}

# The account's folder is taken back from the account (it was theirs in an
# earlier layout) and rebuilt with only this version's link in it.
rebuild_account_folder() {
    if [ -d "$user_dir" ] && [ ! -L "$user_dir" ]; then
        chown root:root "$user_dir" && chmod 700 "$user_dir"
    fi &&
        rm -rf -- "$user_dir" &&
        mkdir "$user_dir" "$link_dir" &&
        chmod 755 "$link_dir" &&
        ln -- "$store" "$link_dir/sing-box" &&
        keep_folder "$user_dir" "$uid"
}

# A stored copy of another version ($1, named $2) stays, closed, while some
# account's folder links it; otherwise its capabilities are taken off (which
# reaches any other hard link to it) and it is removed.
close_or_remove_copy() {
    used=''
    for l in "$product"/u*/"$2"/sing-box; do
        # -ef is not in POSIX test, but both shells /bin/sh is on Linux (dash
        # and bash) have it.
        # shellcheck disable=SC3013
        if [ "$l" -ef "$1/sing-box" ]; then used=1; fi
    done
    if [ -n "$used" ]; then
        chmod 700 "$1"
    else
        if [ -f "$1/sing-box" ] && [ ! -L "$1/sing-box" ]; then
            "$setcap" -r "$1/sing-box" 2> /dev/null
        fi
        rm -rf -- "$1"
    fi
}

# Every other account's folder gets root's ownership and that account's access
# list too; other versions' copies are closed or removed. Like any loop, this
# one answers the status of the last command it ran.
tidy_other_folders() {
    for d in "$product"/*; do
        n=${d##*/}
        if [ -L "$d" ] || [ ! -d "$d" ]; then continue; fi
        case $n in
            "$version" | "u$uid") ;;
            u*)
                case ${n#u} in
                    '' | *[!0-9]*) chmod 700 "$d" ;;
                    *) { chown root:root "$d" && chmod 700 "$d" && keep_folder "$d" "${n#u}"; } || exit 1 ;;
                esac
                ;;
            *) close_or_remove_copy "$d" "$n" ;;
        esac
    done
}

copy_engine() {
    mkdir -p "$store_dir" &&
        chown root:root "$product" "$store_dir" &&
        chmod 755 "$product" &&
        chmod 700 "$store_dir" &&
        store_engine &&
        rebuild_account_folder &&
        tidy_other_folders
}

# Written beside the rule under a hidden name, checked, and only then moved in.
install_sudo_rule() {
    rule_dir=${sudo_rule_file%/*}
    rule_tmp=$rule_dir/.${sudo_rule_file##*/}.tmp
    if ! { mkdir -p "$rule_dir" && printf '%s' "$sudo_rule_text" > "$rule_tmp" &&
        "$sudo_rule_check" -cf "$rule_tmp" > /dev/null && chmod 440 "$rule_tmp" && mv -f "$rule_tmp" "$sudo_rule_file"; }; then
        rm -f "$rule_tmp"
        return 1
    fi
}

install_dns_rule() {
    mkdir -p "${dns_rule_file%/*}" &&
        printf '%s' "$dns_rule_text" > "$dns_rule_file" &&
        chmod 644 "$dns_rule_file"
}

if [ -n "$copy" ]; then copy_engine || exit; fi
if [ -n "$sudo_rule" ]; then install_sudo_rule || exit; fi
if [ -n "$dns_rule" ]; then install_dns_rule || exit; fi
if [ -n "$grant" ]; then "$setcap" "$caps" "$store" || exit; fi
