// Included after the host's headers by the kit sources that use both: the
// host's macros of these names go, so that the kit's tunable IP_TTL and its
// byte-order functions are meant below. (No include guard: it acts where it
// is included.)
#undef IP_TTL
#undef htons
#undef htonl
#undef ntohs
#undef ntohl
