#version 120
#extension GL_ARB_texture_rectangle : enable
// City lights: the picture as a dark blue night in which its bright parts shine and glow.
uniform sampler2DRect inputImage;
uniform sampler2DRect glow;  // city-lights-blur.frag's: the blurred lights
uniform float darkness;      // 0 to 1: dusk to deep night
uniform float glowAmount;    // how brightly the lights bloom
uniform float threshold;     // the darkest brightness that shines

void main() {
    vec3 c = texture2DRect(inputImage, gl_TexCoord[0].st).rgb;
    vec3 bloom = texture2DRect(glow, gl_TexCoord[1].st).rgb;
    float l = dot(c, vec3(0.299, 0.587, 0.114));
    // Night: darker, bluer and less colourful, the shadows sinking first.
    // (l to a power from 0.5 to 1.3, as the mix of l^0.5 and l^1.5 that a
    // square root gives: a power costs a software renderer far more.)
    float r = sqrt(l);
    vec3 night = mix(vec3(l), c, 0.35) * vec3(0.55, 0.7, 1.15) * mix(r, l * r, 0.8 * darkness) *
                 mix(0.9, 0.4, darkness);
    // The lights keep their own colour, warmed a little, and bloom around them.
    float lit = smoothstep(threshold - 0.05, threshold + 0.1, l);
    vec3 lights = c * vec3(1.15, 1.0, 0.8) * lit;
    vec3 halo = bloom * vec3(1.3, 1.0, 0.65) * glowAmount;
    gl_FragColor = vec4(clamp(max(night, lights) + halo, 0.0, 1.0), 1.0);
}
