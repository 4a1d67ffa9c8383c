// replaced by the decoders
