#version 120
#extension GL_ARB_texture_rectangle : enable
// Night Vision: the picture amplified in phosphor green, with moving sensor noise, scan lines and a round dark edge.
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float inputGain;       // 1 to 4: the amplification
uniform float inputNoise;      // 0 to 1: the sensor's noise
uniform float inputScanLines;  // 0 to 1: how dark every third row is
uniform float seed;            // the time, wrapped: the noise changes with it

// A pseudo-random number in 0..1 for a point, without a texture.
float random(vec2 at) {
    vec2 q = fract(at * vec2(0.1353, 0.1193) + seed * vec2(0.713, 0.419));
    q += dot(q, q.yx + 23.17);
    return fract((q.x + 0.31) * (q.y + 0.17) * 91.7);
}

void main() {
    vec2 at = gl_TexCoord[0].st;
    vec4 p = texture2DRect(inputImage, at);
    vec3 c = p.rgb / max(p.a, 1.0 / 255.0);
    float l = dot(c, vec3(0.2126, 0.7152, 0.0722)) * inputGain;
    l += (random(floor(at)) - 0.5) * inputNoise * 0.7;
    l *= 1.0 - 0.5 * inputScanLines * step(2.0, mod(at.y, 3.0));
    // The eyepiece: a circle as high as the picture, darkening towards its rim.
    vec2 fromMiddle = (at - 0.5 * inputImageSize) / inputImageSize.y;
    l *= 1.0 - smoothstep(0.35, 0.85, length(fromMiddle));
    // Phosphor green, going white where it is overdriven.
    vec3 green = vec3(0.2, 1.0, 0.25) * l + vec3(max(l - 1.0, 0.0) * 0.6);
    gl_FragColor = vec4(clamp(green, 0.0, 1.0) * p.a, p.a);
}
