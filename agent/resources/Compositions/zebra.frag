#version 120
#extension GL_ARB_texture_rectangle : enable
// Zebra: black and white stripes that bend with the picture's shapes, broader
// and blacker where it is darker.
uniform sampler2DRect brightness;  // zebra-smooth.frag's
uniform vec2 outputSize;
uniform float stripeWidth;  // pixels of a 720-line picture
uniform float bend;         // how far the stripes swerve with the brightness
uniform float angle;        // the stripes' direction, degrees

void main() {
    float l = texture2DRect(brightness, gl_TexCoord[0].st).r;
    float size = stripeWidth * outputSize.y / 720.0;
    float a = radians(angle);
    float across = dot(gl_FragCoord.xy - 0.5 * outputSize, vec2(-sin(a), cos(a))) / (2.0 * size);
    float phase = fract(across + bend * l);
    // Black covers half of each stripe pair where the picture is mid-grey,
    // more where it is darker; the edge is a pixel soft.
    float black = 0.5 + 0.4 * (0.5 - l);
    float soft = max(fwidth(across + bend * l), 0.5 / size);
    float ink = smoothstep(black - soft, black + soft, phase) - smoothstep(1.0 - soft, 1.0, phase);
    gl_FragColor = vec4(vec3(ink), 1.0);
}
