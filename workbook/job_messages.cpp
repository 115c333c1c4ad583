// implemented by the jobs layer
